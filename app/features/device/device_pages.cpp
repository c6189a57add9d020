/*
 * Finds where a page belongs by walking up the parents of the widget that asks. PageStack keeps
 * its pages and its leave hooks in step, one hook slot per page, so the last slot belongs to the
 * top page. The free functions try the stack first and the navigator second, except popToRoot,
 * which does nothing without a stack.
 */
#include "app/features/device/device_pages.h"

#include "app/ui/navigator.h"

namespace vorblen {

namespace {

// Where the host's window keeps its pages, for device pages opened from a screen of the shell.
QWidget* appNavigatorOf(const QWidget* context) {
    for (QWidget* at = const_cast<QWidget*>(context); at; at = at->parentWidget()) {
        if (at->objectName() == QLatin1String("navigator")) return at;
    }
    return nullptr;
}

}  // namespace

PageStack::PageStack(QWidget* root, QWidget* parent) : QStackedWidget(parent) {
    setObjectName(QStringLiteral("page-stack"));
    addWidget(root);
    m_onLeave.emplace_back();
}

void PageStack::push(QWidget* page, std::function<void()> onLeave) {
    addWidget(page);
    m_onLeave.push_back(std::move(onLeave));
    setCurrentWidget(page);
}

void PageStack::pop() {
    if (count() <= 1) return;
    QWidget* page = widget(count() - 1);
    std::function<void()> leave = std::move(m_onLeave.back());
    m_onLeave.pop_back();
    if (leave) leave();
    removeWidget(page);
    // removeWidget leaves the page a child of the stack, so it is hidden here; deleteLater lets a
    // handler on the page that called pop return first.
    page->hide();
    page->deleteLater();
    setCurrentIndex(count() - 1);
}

void PageStack::popToRoot() {
    while (count() > 1) pop();
}

PageStack* pageStackOf(const QWidget* context) {
    for (QWidget* at = const_cast<QWidget*>(context); at; at = at->parentWidget()) {
        if (auto* stack = qobject_cast<PageStack*>(at)) return stack;
    }
    return nullptr;
}

bool pushPage(const QWidget* context, QWidget* page, std::function<void()> onLeave) {
    if (PageStack* stack = pageStackOf(context)) {
        stack->push(page, std::move(onLeave));
        return true;
    }
    if (QWidget* navigator = appNavigatorOf(context)) {
        // The navigator has no hook list, so the hook runs as the page is destroyed and must not
        // use the page. It is dropped if the navigator goes first.
        if (onLeave) QObject::connect(page, &QObject::destroyed, navigator, std::move(onLeave));
        NavigatorKey{navigator}.push(page);
        return true;
    }
    delete page;
    return false;
}

void popPage(const QWidget* context) {
    if (PageStack* stack = pageStackOf(context)) {
        stack->pop();
    } else if (QWidget* navigator = appNavigatorOf(context)) {
        NavigatorKey{navigator}.pop();
    }
}

void popToRoot(const QWidget* context) {
    if (PageStack* stack = pageStackOf(context)) stack->popToRoot();
}

}  // namespace vorblen
