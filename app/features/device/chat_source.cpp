/*
 * Answers which chat controller a widget acts on by walking up its parents to the nearest
 * ChatSource, so the innermost source wins and a reparented page gets its new answer at the next
 * lookup. With no source above, the provider falls back to the paired host's and the flags read as
 * false.
 */
#include "app/features/device/chat_source.h"

#include <QVBoxLayout>

namespace vorblen {

ChatSource::ChatSource(ChatProvider provider, bool listInSidebar, bool mcp, QWidget* parent)
    : QWidget(parent), m_provider(std::move(provider)), m_listInSidebar(listInSidebar), m_mcp(mcp) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
}

void ChatSource::setPage(QWidget* page) {
    page->setParent(this);
    layout()->addWidget(page);
}

void ChatSource::setListInSidebar(bool on) {
    // Returns early on an unchanged value, so that listeners hear the signal only for a real
    // change.
    if (on == m_listInSidebar) return;
    m_listInSidebar = on;
    emit listInSidebarChanged();
}

ChatSource* ChatSource::enclosing(const QWidget* position) {
    return const_cast<ChatSource*>(nearest(position));
}

const ChatSource* ChatSource::nearest(const QWidget* position) {
    for (const QWidget* w = position; w; w = w->parentWidget()) {
        if (auto* source = qobject_cast<const ChatSource*>(w)) return source;
    }
    return nullptr;
}

ChatProvider ChatSource::of(const QWidget* position) {
    const ChatSource* source = nearest(position);
    return source ? source->m_provider : ChatProvider::of(deviceControllerProvider);
}

bool ChatSource::isLocal(const QWidget* position) {
    return nearest(position) != nullptr;
}

bool ChatSource::mcpOf(const QWidget* position) {
    const ChatSource* source = nearest(position);
    return source && source->m_mcp;
}

bool ChatSource::listInSidebarOf(const QWidget* position) {
    const ChatSource* source = nearest(position);
    return source && source->m_listInSidebar;
}

// The copy takes the provider and both flags as they stand now; a later setListInSidebar on the
// original doesn't reach it. It starts without a parent, so the caller has to place it or delete
// it.
QWidget* ChatSource::keep(const QWidget* position, QWidget* page) {
    const ChatSource* source = nearest(position);
    if (!source) return page;
    auto* copy = new ChatSource(source->m_provider, source->m_listInSidebar, source->m_mcp);
    copy->setPage(page);
    return copy;
}

}  // namespace vorblen
