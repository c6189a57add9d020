// The root's page stack. The home page sits at the bottom; screens push their pages on top, and
// back or Escape inside a pushed page goes back one. Pushed pages are children of the stack, so
// they go with the root. Main thread.
#pragma once

#include <QPointer>
#include <QWidget>

namespace vorblen {

struct NavigatorKey {
    // A QStackedWidget; kept as a widget so the close handler needs no more than its context.
    QPointer<QWidget> navigator;

    // The page on top, or the stack itself before any page is in it.
    QWidget* currentContext() const;
    QWidget* currentPage() const;
    int depth() const;

    // Shows the page above the current one; the stack takes it.
    void push(QWidget* page) const;
    // Drops the top page unless it is the home page; false when there was nothing to drop.
    bool pop() const;
    void popToRoot() const;
};

}  // namespace vorblen
