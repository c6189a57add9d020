/*
 * Each row is a fixed outer widget whose inner card is thrown away and built again when the number
 * it shows changes. A rebuild of the chat controllers reaches watch(), which binds to the current
 * controller; a change in that controller's state reaches render(), which reduces the state to one
 * int and stops if that int is already drawn. The web access card writes back through the
 * controller, while the memory and MCP cards only navigate: they look up the widget tree for the
 * navigator and push a page on it. A rebuild has to clear the drawn number first, because the old
 * card's handlers point at the old controller.
 */
#include "app/features/host/host_chat_rows.h"

#include <QLabel>
#include <QVBoxLayout>

#include "app/chat/chat_view_watch.h"
#include "app/core/async/detach.h"
#include "app/features/host/mcp_page.h"
#include "app/host/local_chat_controller.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/navigator.h"
#include "app/ui/page_heading.h"
#include "app/ui/setting_rows.h"
#include "app/ui/surface_card.h"

namespace vorblen {

namespace {

const char* rowKey(HostChatRowKind kind) {
    switch (kind) {
        case HostChatRowKind::webAccess:
            return "host-web-access";
        case HostChatRowKind::memory:
            return "host-memory";
        case HostChatRowKind::mcp:
            return "host-mcp";
    }
    return "";
}

}  // namespace

// The search starts at the parent, so a widget that is itself named "navigator" does not find
// itself. A null position, or no match up to the top, gives null.
QWidget* navigatorAbove(const QWidget* position) {
    for (QWidget* up = position ? position->parentWidget() : nullptr; up; up = up->parentWidget()) {
        if (up->objectName() == QLatin1String("navigator")) return up;
    }
    return nullptr;
}

HostChatRow::HostChatRow(AppScope& scope, HostChatRowKind kind, QWidget* parent)
    : QWidget(parent), m_scope(scope), m_kind(kind) {
    setObjectName(QString::fromLatin1(rowKey(kind)) + QStringLiteral("-card"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    connect(&scope.read(chatRebuildsProvider), &NotifierBase::changed, this, &HostChatRow::watch);
    watch();
}

void HostChatRow::watch() {
    // If the old controller is already gone, the QPointer is null and Qt has dropped its
    // connections. If it still lives, its changes would go on calling render() without this.
    if (m_chat) disconnect(m_chat, nullptr, this, nullptr);
    m_chat = &m_scope.read(localChatControllerProvider);
    connect(m_chat, &LocalChatController::changed, this, &HostChatRow::render);
    m_shown.reset();  // the row's handlers hold the controller: build them again
    render();
}

void HostChatRow::render() {
    // Returning before m_shown is set keeps a draw that was skipped for want of a locale from
    // counting as done.
    if (!scopeLocaleOf(this)) return;
    const DeviceState state = m_chat ? m_chat->state() : DeviceState{};
    int shown = 0;
    switch (m_kind) {
        case HostChatRowKind::webAccess:
            shown = state.webAccess ? 1 : 0;
            break;
        case HostChatRowKind::memory:
            shown = static_cast<int>(state.memories.size());
            break;
        case HostChatRowKind::mcp:
            shown = static_cast<int>(state.mcpServers.size());
            break;
    }
    // An empty m_shown equals no int, so the first draw happens even for a count of 0. After that
    // only the number matters: swapping one memory for another keeps the count and the card.
    if (m_shown == shown) return;
    m_shown = shown;
    if (m_row) {
        // The old card lives on until the event loop deletes it, in case the change came from one
        // of its own handlers. Hiding it takes it out of the layout meanwhile.
        m_row->hide();
        m_row->deleteLater();
    }
    const AppLocalizations& l10n = L10nContext::l10n(this);
    auto* card = new SurfaceCard({.padding = QMargins(0, 4, 0, 4)}, this);
    card->body()->setSpacing(0);
    const QString key = QString::fromLatin1(rowKey(m_kind));
    QPointer<LocalChatController> chat = m_chat;
    switch (m_kind) {
        case HostChatRowKind::webAccess:
            card->body()->addWidget(new SwitchRow({.title = l10n.webAccessTitle(),
                                                   .description = l10n.webAccessBody(),
                                                   .value = shown == 1,
                                                   .onChanged =
                                                       [chat](bool on) {
                                                           if (chat)
                                                               detach(chat->setWebAccess(on),
                                                                      QStringLiteral("web access"));
                                                       },
                                                   .key = key},
                                                  card));
            break;
        case HostChatRowKind::memory:
        case HostChatRowKind::mcp: {
            const bool memory = m_kind == HostChatRowKind::memory;
            std::optional<QString> count;
            // Zero leaves the count empty, so the row shows its chevron alone and not a "0".
            if (shown > 0) count = memory ? l10n.memoryCount(shown) : l10n.mcpServerCount(shown);
            card->body()->addWidget(
                new SettingRow({.title = memory ? l10n.memoryTitle() : l10n.mcpTitle(),
                                .description = memory ? l10n.memorySettingsDesc() : l10n.mcpSettingsDesc(),
                                .value = count,
                                .onTap = [this] { open(); },
                                .key = key,
                                .chevron = true},
                               card));
            break;
        }
    }
    layout()->addWidget(card);
    m_row = card;
    // The holder is keyed, so it carries its row's name too.
    if (auto* row = card->findChild<SettingRow*>(key)) setAccessibleName(row->accessibleName());
}

void openMcpPage(AppScope& scope, QWidget* context) {
    // The page is built only once a navigator is found, which is also its parent, so nothing is
    // left over without one.
    if (QWidget* navigator = navigatorAbove(context)) NavigatorKey{navigator}.push(new McpPage(scope, navigator));
}

void HostChatRow::open() {
    if (m_kind == HostChatRowKind::mcp) {
        openMcpPage(m_scope, this);
        return;
    }
    QWidget* navigator = navigatorAbove(this);
    if (!navigator) return;
    // The memory page comes with the chat screens; until then its place, named and titled.
    auto* page = new QWidget(navigator);
    page->setObjectName(QStringLiteral("host-memory-page"));
    const AppLocalizations& l10n = L10nContext::l10n(navigator);
    page->setAccessibleName(l10n.memoryTitle());
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(24, 20, 24, 28);
    layout->addWidget(new PageHeading(l10n.memoryTitle(), page));
    layout->addStretch(1);
    NavigatorKey{navigator}.push(page);
}

}  // namespace vorblen
