/*
 * Moves through pages held in a QStackedWidget, which each call looks up anew through the key's
 * guarded pointer, so a key whose stack is gone does nothing. Pushing gives the page a filter that
 * turns Escape or Back into a pop. Popping stops at the last page.
 */
#include "app/ui/navigator.h"

#include <QEvent>
#include <QKeyEvent>
#include <QStackedWidget>

namespace vorblen {
namespace {

// Sees the key presses the page's own widgets left alone, as they travel up to the page.
class BackKeys : public QObject {
public:
    BackKeys(QWidget* page, QPointer<QWidget> navigator) : QObject(page), m_navigator(std::move(navigator)) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::KeyPress) return false;
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key != Qt::Key_Escape && key != Qt::Key_Back) return false;
        auto* stack = qobject_cast<QStackedWidget*>(m_navigator.data());
        // A covered page leaves the key alone; popping here would drop a different page from the
        // one that got the press.
        if (!stack || stack->currentWidget() != watched) return false;
        NavigatorKey{m_navigator}.pop();
        return true;
    }

private:
    QPointer<QWidget> m_navigator;
};

QStackedWidget* stackOf(const NavigatorKey& key) {
    return qobject_cast<QStackedWidget*>(key.navigator.data());
}

}  // namespace

QWidget* NavigatorKey::currentContext() const {
    QWidget* page = currentPage();
    return page ? page : navigator.data();
}

QWidget* NavigatorKey::currentPage() const {
    QStackedWidget* stack = stackOf(*this);
    return stack ? stack->currentWidget() : nullptr;
}

int NavigatorKey::depth() const {
    QStackedWidget* stack = stackOf(*this);
    return stack ? stack->count() : 0;
}

void NavigatorKey::push(QWidget* page) const {
    QStackedWidget* stack = stackOf(*this);
    if (!stack || !page) return;
    page->installEventFilter(new BackKeys(page, navigator));
    stack->addWidget(page);
    stack->setCurrentWidget(page);
    page->setFocus(Qt::OtherFocusReason);
}

bool NavigatorKey::pop() const {
    QStackedWidget* stack = stackOf(*this);
    if (!stack || stack->count() < 2) return false;
    QWidget* top = stack->widget(stack->count() - 1);
    // removeWidget neither deletes the page nor changes its parent, so it still has to be hidden
    // and deleted below.
    stack->removeWidget(top);
    stack->setCurrentIndex(stack->count() - 1);
    top->hide();
    top->deleteLater();  // the key press that popped it may still be on its way through it
    if (QWidget* below = stack->currentWidget()) below->setFocus(Qt::OtherFocusReason);
    return true;
}

void NavigatorKey::popToRoot() const {
    // Each pop lowers the count by one and fails at one page, which ends the loop.
    while (pop()) {
    }
}

}  // namespace vorblen
