/*
 * Shows the remote access switch with its status and the shared library folder, and passes what
 * the user does to the two controllers. Data flows one way: clicks ask a controller to change
 * something, the controller signals the change, and RemoteSection::render() reads both states
 * again. It compares them with the last snapshot and rebuilds only the parts that differ. The
 * library line is a widget of its own that asks for the folder's details asynchronously. Work
 * started by a click runs in detached coroutines, which check that their widget still exists
 * before they touch it again.
 */
#include "app/features/host/remote_section.h"

#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/core/async/detach.h"
#include "app/core/pickers.h"
#include "app/features/host/host_widgets.h"
#include "app/features/host/pane_header.h"
#include "app/host/host_controller.h"
#include "app/host/lan/host_calls.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/app_dialog.h"
#include "app/ui/app_theme.h"
#include "app/ui/kit_paint.h"
#include "app/ui/section_label.h"
#include "app/ui/setting_rows.h"
#include "app/ui/surface_card.h"

namespace vorblen {

namespace {

// Decides both the error colour of the status line and whether the retry button shows.
bool remoteFailed(RemoteStatus status) {
    return status == RemoteStatus::unreachable || status == RemoteStatus::publishFailed;
}

// Picks the most specific text the failure allows. For notPublic the scope decides: carrier_nat
// gets its own text, and other scopes are described as a private address. Without a failure, or
// with a problem not listed, the general text is used.
QString unreachableText(const AppLocalizations& l10n, const std::optional<RemoteNetFailure>& failure) {
    if (!failure) return l10n.remoteStatusUnreachable();
    switch (failure->problem()) {
        case RemoteProblem::notPublic:
            return failure->scope() == QStringLiteral("carrier_nat") ? l10n.remoteCarrierNat()
                                                                     : l10n.remotePrivateWan();
        case RemoteProblem::noGateway:
            return l10n.remoteNoGateway();
        case RemoteProblem::refused:
            return l10n.remoteMappingRefused();
        case RemoteProblem::timeout:
            return l10n.remoteMappingTimeout();
        default:
            return l10n.remoteStatusUnreachable();
    }
}

// A JSON value written out as text: a string as it is, anything else in its JSON form.
QString jsonValueText(const QJsonValue& value) {
    if (value.isString()) return value.toString();
    if (value.isDouble()) return QString::number(value.toDouble());
    if (value.isBool()) return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    if (value.isNull() || value.isUndefined()) return QStringLiteral("null");
    // Only objects and arrays get this far, and QJsonDocument has a separate constructor for each.
    // An object comes out without spaces, as in {"a":1}.
    const QJsonDocument document = value.isObject() ? QJsonDocument(value.toObject()) : QJsonDocument(value.toArray());
    return QString::fromUtf8(document.toJson(QJsonDocument::Compact));
}

// The count only when it is a whole number.
int jsonFileCount(const QJsonValue& value) {
    // So 3 gives 3, while 2.5, the string "3" and a missing value give 0.
    if (!value.isDouble()) return 0;
    const double number = value.toDouble();
    if (number != static_cast<double>(static_cast<qint64>(number))) return 0;
    return static_cast<int>(number);
}

}  // namespace

QString remoteStatusText(const AppLocalizations& l10n, const RemoteState& state) {
    // There is no default case, so a compiler can warn when a new status is not handled. The
    // return below the switch covers a value outside the enumerators.
    switch (state.status) {
        case RemoteStatus::off:
            return l10n.remoteStatusOff();
        case RemoteStatus::needsLan:
            return l10n.remoteStatusNeedsLan();
        case RemoteStatus::working:
            return l10n.remoteStatusWorking();
        case RemoteStatus::unreachable:
            return unreachableText(l10n, state.mappingFailure);
        case RemoteStatus::publishFailed:
            return l10n.remoteStatusPublishFailed();
        case RemoteStatus::needsDevice:
            return l10n.devicesEmptyTitle();
        case RemoteStatus::published:
            return l10n.remoteStatusPublished(state.publishedCount);
    }
    return l10n.remoteStatusOff();
}

// Falls back to the folder's path whenever the answer can't be used: none yet, a status other than
// 200, broken JSON or a reply that is not an object. A reply of {"shared":true,"name":"Family
// papers","files":3} reads "Family papers · 3 files" in English.
QString libraryInfoText(const AppLocalizations& l10n, const QString& folder, const std::optional<HostAnswer>& answer) {
    if (!answer || answer->status != 200) return folder;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(answer->body.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return folder;
    const QJsonObject reply = document.object();
    // A missing key gives an undefined value, which equals neither true nor false and so ends in
    // the path, as does the string "true".
    const QJsonValue shared = reply.value(QStringLiteral("shared"));
    if (shared == QJsonValue(false)) return l10n.libraryNone();
    if (shared != QJsonValue(true)) return folder;
    return l10n.libraryFiles(jsonValueText(reply.value(QStringLiteral("name"))),
                             jsonFileCount(reply.value(QStringLiteral("files"))));
}

// Bound to one folder for its whole life; RemoteSection makes a new line when the folder changes.
// The path is shown until an answer arrives.
LibraryInfoLine::LibraryInfoLine(AppScope& scope, QString folder, QWidget* parent)
    : QWidget(parent), m_scope(scope), m_folder(std::move(folder)) {
    setObjectName(QStringLiteral("library-info-row"));
    const AppTheme& theme = appThemeOf(parent);
    const AppLocalizations& l10n = L10nContext::l10n(parent);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(16, 0, 8, 8);
    layout->setSpacing(4);
    m_line = styledLabel(this, m_folder, theme.text.bodySmall, LabelTone::muted);
    m_line->setObjectName(QStringLiteral("library-info"));
    m_line->setWordWrap(true);
    m_line->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(m_line, 1);
    m_reload = paneIconButton(this, AppIcon::refresh, 16, l10n.browserReload(), QStringLiteral("library-reload"));
    connect(m_reload, &QToolButton::clicked, this, &LibraryInfoLine::reload);
    layout->addWidget(m_reload, 0, Qt::AlignVCenter);
    // Comes last because the coroutine starts running inside this call and render() uses both the
    // label and the button.
    reload();
}

void LibraryInfoLine::reload() {
    // Clicks during a request are dropped. This works because fetch() sets the flag before it
    // first suspends, so it is set by the time reload() returns.
    if (m_loading) return;
    detach(fetch(), QStringLiteral("library information"));
}

// Clears the old answer, asks the library handler, and shows the result if the widget and the
// request are still current. The button is disabled by the first render() and enabled by the last,
// on failure too.
QCoro::Task<> LibraryInfoLine::fetch() {
    QPointer self = this;
    // Identifies this request, so that after the wait a result is stored only if no later request
    // has begun.
    const int call = ++m_call;
    m_loading = true;
    m_answer.reset();
    render();
    std::optional<HostAnswer> answer;
    try {
        // The shared pointer is held in the coroutine across the wait, so the handler outlives the
        // call even if the provider lets go of it.
        const std::shared_ptr<LibraryCallHandler> handler = m_scope.shared(libraryCallHandlerProvider);
        auto asking = (*handler)(m_folder, QStringLiteral("library.info"), QStringLiteral("{}"));
        answer = co_await std::move(asking);
    } catch (const std::exception&) {
        // A failed call leaves the path on the line; reload asks again.
    }
    // The widget may be gone after the wait. self is tested first, because m_call is a member and
    // must not be read from a destroyed widget.
    if (!self || call != m_call) co_return;
    m_loading = false;
    m_answer = std::move(answer);
    render();
}

void LibraryInfoLine::render() {
    // Without a locale in scope there are no texts to look up, so the labels stay as they are.
    if (!scopeLocaleOf(this)) return;
    m_line->setText(libraryInfoText(L10nContext::l10n(this), m_folder, m_answer));
    m_line->setAccessibleName(m_line->text());
    m_reload->setEnabled(!m_loading);
}

// Creates the fixed structure and the connections; whatever depends on settings or remote state is
// left to the render() call at the end, which needs all of these widgets to exist.
RemoteSection::RemoteSection(AppScope& scope, QWidget* parent)
    : QWidget(parent),
      m_scope(scope),
      m_host(&scope.read(hostControllerProvider)),
      m_remote(scope.shared(remoteAccessProvider)) {
    setObjectName(QStringLiteral("remote-section"));
    const AppLocalizations& l10n = L10nContext::l10n(parent);
    const AppTheme& theme = appThemeOf(parent);
    setAccessibleName(l10n.remoteSection());
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    layout->addWidget(new SectionLabel(l10n.remoteSection(), QMargins(4, 8, 4, 2), this));
    auto* card = new SurfaceCard({.padding = QMargins(0, 4, 0, 4), .key = QStringLiteral("remote-card")}, this);
    card->setAccessibleName(l10n.remoteSection());
    QVBoxLayout* rows = card->body();
    rows->setSpacing(0);
    m_switch = new SwitchRow({.title = l10n.remoteAccessTitle(), .key = QStringLiteral("remote-access")}, card);
    rows->addWidget(m_switch);

    m_remoteBlock = new QWidget(card);
    m_remoteBlock->setObjectName(QStringLiteral("remote-details"));
    m_remoteBlock->setAccessibleName(l10n.remoteAccessTitle());
    auto* details = new QVBoxLayout(m_remoteBlock);
    details->setContentsMargins(16, 0, 16, 6);
    details->setSpacing(6);
    m_status = styledLabel(m_remoteBlock, QString(), theme.text.bodySmall, LabelTone::muted);
    m_status->setObjectName(QStringLiteral("remote-status"));
    m_status->setWordWrap(true);
    details->addWidget(m_status);
    QLabel* note = styledLabel(m_remoteBlock, l10n.remoteTailnetNote(), theme.text.bodySmall, LabelTone::muted);
    note->setObjectName(QStringLiteral("remote-tailnet-note"));
    note->setWordWrap(true);
    details->addWidget(note);
    auto* actions = new QHBoxLayout;
    // The negative margin moves the row 8 pixels to the left of the text above it, into the
    // block's own margin of 16.
    actions->setContentsMargins(-8, 0, 0, 0);
    actions->setSpacing(4);
    QPushButton* retry =
        keyedButton(m_remoteBlock, ButtonKind::text, l10n.retry(), QStringLiteral("remote-retry"), AppIcon::refresh);
    connect(retry, &QPushButton::clicked, this, [this] {
        if (m_remote) detach(m_remote->refresh(), QStringLiteral("remote access"));
    });
    m_retry = retry;
    actions->addWidget(retry);
    QPushButton* revokeButton =
        keyedButton(m_remoteBlock, ButtonKind::text, l10n.remoteRevoke(), QStringLiteral("remote-revoke"));
    connect(revokeButton, &QPushButton::clicked, this,
            [this] { detach(revoke(), QStringLiteral("ticket revocation")); });
    actions->addWidget(revokeButton);
    actions->addStretch(1);
    details->addLayout(actions);
    rows->addWidget(m_remoteBlock);

    rows->addWidget(dividerLine(card));
    m_libraryRow = new SettingRow({.title = l10n.libraryTitle(), .key = QStringLiteral("library-folder")}, card);
    rows->addWidget(m_libraryRow);
    m_libraryNone = styledLabel(card, l10n.libraryNone(), theme.text.bodySmall, LabelTone::muted);
    m_libraryNone->setObjectName(QStringLiteral("library-none"));
    m_libraryNone->setContentsMargins(16, 0, 16, 10);
    rows->addWidget(m_libraryNone);
    // An empty place at the end of the card, where render() puts the information line for the
    // chosen folder.
    m_infoSlot = new QVBoxLayout;
    m_infoSlot->setContentsMargins(0, 0, 0, 0);
    rows->addLayout(m_infoSlot);
    layout->addWidget(card);

    // Both controllers lead to the same render(), as the snapshot combines the host's settings
    // with the remote state.
    if (m_host) connect(m_host, &HostController::changed, this, &RemoteSection::render);
    connect(m_remote.get(), &RemoteAccessController::changed, this, &RemoteSection::render);
    render();
}

// Works in three steps, each with its own exit: nothing if the snapshot is unchanged, the switch
// and status for any change, the library row only if the folder or the loaded flag changed, and
// the information line only if the folder did. A passing status change therefore leaves the
// library button alone and does not ask for the folder's details again.
void RemoteSection::render() {
    if (!scopeLocaleOf(this)) return;
    // Settings are absent until they have loaded. The section then shows remote access as off,
    // with the switch and the library button inactive.
    const std::optional<HostSettings> settings = m_host ? m_host->state().settings : std::nullopt;
    const Shown shown{
        .loaded = settings.has_value(),
        .enabled = settings && settings->remoteEnabled,
        .remote = m_remote->state(),
        .folder = settings ? settings->libraryFolder : std::nullopt,
    };
    if (m_shown == shown) return;
    // On the first call there is no snapshot, which counts as a changed folder and so builds
    // everything.
    const bool folderChanged = !m_shown || m_shown->folder != shown.folder;
    // m_shown is dereferenced only when folderChanged is false, which implies that a snapshot
    // exists. Swapping the operands would break the first call.
    const bool rowChanged = folderChanged || m_shown->loaded != shown.loaded;
    m_shown = shown;
    const AppLocalizations& l10n = L10nContext::l10n(this);
    const AppTheme& theme = appThemeOf(this);
    // The switch's callback holds the controller itself instead of this section, so it stays valid
    // whatever happens to the section.
    std::shared_ptr<RemoteAccessController> remote = m_remote;
    m_switch->setSpec({.title = l10n.remoteAccessTitle(),
                       .description = l10n.remoteAccessHint(),
                       .value = shown.enabled,
                       .onChanged = shown.loaded ? std::function<void(bool)>([remote](bool on) {
                           detach(remote->setEnabled(on), QStringLiteral("remote access"));
                       })
                                                 : std::function<void(bool)>(),
                       .key = QStringLiteral("remote-access")});
    m_remoteBlock->setVisible(shown.enabled);
    const bool failed = remoteFailed(shown.remote.status);
    m_status->setText(remoteStatusText(l10n, shown.remote));
    m_status->setAccessibleName(m_status->text());
    applyTextStyle(m_status, theme, theme.text.bodySmall, failed ? theme.error : theme.colors.muted);
    m_retry->setVisible(failed);
    if (!rowChanged) return;

    // One button, two roles: with a folder set it removes the folder, without one it opens the
    // picker. The key changes with the role, so each can be found by its own name.
    QPushButton* button =
        shown.folder ? keyedButton(nullptr, ButtonKind::text, l10n.libraryRemove(), QStringLiteral("library-remove"))
                     : keyedButton(nullptr, ButtonKind::text, l10n.libraryChoose(), QStringLiteral("library-choose"));
    if (shown.folder) {
        connect(button, &QPushButton::clicked, this, [this] { store(std::nullopt); });
    } else {
        connect(button, &QPushButton::clicked, this, [this] { detach(choose(), QStringLiteral("library folder")); });
    }
    button->setEnabled(shown.loaded);
    m_libraryRow->setSpec({.title = l10n.libraryTitle(),
                           .description = l10n.libraryHint(),
                           .trailing = button,
                           .key = QStringLiteral("library-folder")});
    m_libraryNone->setVisible(!shown.folder);
    if (!folderChanged) return;
    // A line can't be moved to another folder, so the old one is replaced. It is hidden at once
    // because its deletion waits for the event loop, and both lines would show until then.
    if (m_info) {
        m_info->hide();
        m_info->deleteLater();
        m_info = nullptr;
    }
    if (!shown.folder) return;
    // The card is the parent, which gives the line its theme and texts already in its constructor,
    // where the first request starts.
    m_info = new LibraryInfoLine(m_scope, *shown.folder, m_libraryNone->parentWidget());
    m_infoSlot->addWidget(m_info);
}

// No value means the folder is removed. Nothing is redrawn here; the section follows when the
// controller signals its change.
void RemoteSection::store(std::optional<QString> folder) {
    if (!m_host) return;
    // Changes a copy of the settings passed in, so the other fields, such as the remote access
    // flag, are carried over as they are at that moment.
    detach(m_host->updateSettings([folder = std::move(folder)](const HostSettings& old) {
        HostSettings next = old;
        next.libraryFolder = folder;
        return next;
    }),
           QStringLiteral("library folder"));
}

QCoro::Task<> RemoteSection::choose() {
    QPointer self = this;
    const Pickers& pickers = m_scope.read(pickersProvider);
    auto picking = pickers.directory(L10nContext::l10n(this).libraryChoose());
    const std::optional<QString> folder = co_await std::move(picking);
    // A picker closed without a choice gives no folder, and the stored one is kept. The test for
    // self protects store(), which uses members.
    if (!self || !folder) co_return;
    store(*folder);
}

// Asks first and revokes only on a confirmed answer; a cancelled dialog leaves the tickets as they
// are.
QCoro::Task<> RemoteSection::revoke() {
    QPointer self = this;
    const AppLocalizations& l10n = L10nContext::l10n(this);
    auto asking = confirmAction(this, {.title = l10n.remoteRevokeTitle(),
                                       .body = l10n.remoteRevokeBody(),
                                       .confirmLabel = l10n.remoteRevokeConfirm(),
                                       .cancelLabel = l10n.cancel(),
                                       .icon = AppIcon::key,
                                       .destructive = true,
                                       .confirmKey = QStringLiteral("remote-revoke-confirm"),
                                       .cancelKey = QStringLiteral("remote-revoke-cancel")});
    const bool confirmed = co_await std::move(asking);
    if (!self || !confirmed) co_return;
    // The copy lives in the coroutine, so the controller lasts until the revocation is done, even
    // if the section is destroyed meanwhile.
    std::shared_ptr<RemoteAccessController> remote = m_remote;
    co_await remote->revokeTickets();
}

}  // namespace vorblen
