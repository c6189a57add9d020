#include "app/features/device/device_pages.h"

namespace vorblen {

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
    PageStack* stack = pageStackOf(context);
    if (!stack) {
        delete page;
        return false;
    }
    stack->push(page, std::move(onLeave));
    return true;
}

void popPage(const QWidget* context) {
    if (PageStack* stack = pageStackOf(context)) stack->pop();
}

void popToRoot(const QWidget* context) {
    if (PageStack* stack = pageStackOf(context)) stack->popToRoot();
}

}  // namespace vorblen
