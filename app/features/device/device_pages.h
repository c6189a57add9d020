// The device pages' navigation: a stack of pages whose first one is the root screen. A page is
// pushed onto the nearest stack above its opener and closed with popPage; unpairing closes every
// page above the root. Without a stack, the page goes on the host window's navigator; without
// either, nothing opens. Main thread.
#pragma once

#include <QStackedWidget>
#include <functional>

namespace vorblen {

class PageStack : public QStackedWidget {
    Q_OBJECT
public:
    explicit PageStack(QWidget* root, QWidget* parent = nullptr);

    void push(QWidget* page, std::function<void()> onLeave = {});
    // Closes the top page (never the root); its leave hook runs first.
    void pop();
    void popToRoot();
    int depth() const { return count(); }

private:
    std::vector<std::function<void()>> m_onLeave;
};

PageStack* pageStackOf(const QWidget* context);
// The page on the nearest stack; false (and the page deleted) without one.
bool pushPage(const QWidget* context, QWidget* page, std::function<void()> onLeave = {});
void popPage(const QWidget* context);
void popToRoot(const QWidget* context);

}  // namespace vorblen
