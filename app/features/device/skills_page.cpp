/*
 * Shows the skills from the device controller's state as cards and hands new ones to that
 * controller from a picked folder or ZIP. State flows one way: a ChatFollower passes a DeviceState
 * to render(), which rebuilds the cards only when a key made of their fields differs, while the
 * switch, delete and import actions just call the controller. The waits live in the coroutines of
 * SkillsPageFlows, which hold the page weakly and test it again before touching it after a wait.
 * m_importing ties these together: it bars a second import and disables the buttons while one
 * runs.
 */
#include "app/features/device/skills_page.h"

#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/chat/device_controller.h"
#include "app/core/async/detach.h"
#include "app/core/async/worker_task.h"
#include "app/core/pickers.h"
#include "app/features/device/chat_source.h"
#include "app/features/device/device_pages.h"
#include "app/features/device/device_widgets.h"
#include "app/features/device/page_frame.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/app_dialog.h"
#include "app/ui/app_theme.h"
#include "app/ui/empty_state.h"
#include "app/ui/popover.h"
#include "app/ui/section_label.h"
#include "app/ui/setting_rows.h"
#include "app/ui/surface_card.h"
#include "app/ui/toast.h"

namespace vorblen {

std::optional<QByteArray> readSkillZip(const QString& path, qint64 limit) {
    // A FIFO or a device would block or never end: only regular files.
    const QFileInfo info(path);
    // isFile() looks at the target of a symbolic link, so a link to a regular file is accepted as
    // well.
    if (!info.exists() || !info.isFile()) return std::nullopt;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    // The size at opening serves only the check for a short read at the end. The limit is held
    // against the bytes really read, so a file that grows meanwhile cannot slip past it.
    const qint64 expected = file.size();
    QByteArray bytes;
    constexpr qint64 kChunk = 64 * 1024;
    while (true) {
        const QByteArray chunk = file.read(kChunk);
        // read() returns an empty array both at the end and on an error; only error() tells the
        // two apart.
        if (chunk.isEmpty()) {
            if (file.error() != QFileDevice::NoError) return std::nullopt;
            break;
        }
        // Tested before appending, so bytes never holds more than the limit. With a limit of 5, a
        // 13-byte file gives 0 + 13 > 5 on the first chunk and is refused; a file of exactly the
        // limit passes.
        if (bytes.size() + chunk.size() > limit) return std::nullopt;
        bytes.append(chunk);
    }
    // Cut short while read: the archive is not what was chosen.
    if (bytes.size() < expected) return std::nullopt;
    // An empty regular file comes back as an empty array, not as none, so the caller passes it on
    // to the import.
    return bytes;
}

// ---- SkillCard ----

QString SkillCard::factsLine(const AppLocalizations& l10n, const Skill& skill) {
    // The command is there for any skill, so the line is never empty; without files, scripts or a
    // host it is "/command" alone, with no separator.
    QStringList parts{QStringLiteral("/") + skill.command()};
    if (!skill.files.isEmpty()) parts << l10n.skillFiles(skill.files.size());
    if (skill.hasScripts) parts << l10n.skillScripts();
    if (skill.fromHost) parts << l10n.skillFromHost();
    return parts.join(QStringLiteral(" · "));
}

// Draws a snapshot of the skill: the card has no way to update, the page replaces it instead. The
// two callbacks double as flags, since an empty one leaves its control out; that is how a host
// skill becomes read-only.
SkillCard::SkillCard(const Skill& skill, std::function<void(bool)> onSwitch, std::function<void()> onDelete,
                     QWidget* parent)
    : QWidget(parent) {
    const AppLocalizations& l10n = L10nContext::l10n(parent);
    const AppTheme& theme = appThemeOf(parent);
    // The prefix keeps the names apart when an installed and a host skill share an id.
    setObjectName((skill.fromHost ? QStringLiteral("host-skill-") : QStringLiteral("skill-")) + skill.id);
    setAccessibleName(skill.name);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* card = new SurfaceCard({.padding = QMargins(14, 12, 10, 12)}, this);
    outer->addWidget(card);
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    auto* mark = new QLabel(card);
    mark->setPixmap(appIcon(AppIcon::memory, theme.onSurfaceVariant, 20, devicePixelRatioF()));
    row->addWidget(mark, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(3);
    texts->addWidget(inkLabel(card, skill.name, theme.text.titleSmall));
    if (!skill.description.isEmpty()) {
        QLabel* description = inkLabel(card, QString(), theme.text.bodySmall, Ink::muted);
        // Three lines at most, the rest cut with an ellipsis.
        const QFontMetrics metrics(description->font());
        // The cut goes by total width, not by counted lines: 3 * 560 = 1680 pixels stand for three
        // lines of 560. The maximum height set below bounds the label at three line spacings plus
        // 2 pixels, whatever its real width.
        const QString elided = metrics.elidedText(skill.description, Qt::ElideRight, 3 * 560);
        description->setText(elided);
        description->setMaximumHeight(metrics.lineSpacing() * 3 + 2);
        description->setObjectName(QStringLiteral("skill-description"));
        texts->addWidget(description);
    }
    QLabel* facts = inkLabel(card, factsLine(l10n, skill), theme.text.bodySmall, Ink::muted);
    facts->setObjectName(QStringLiteral("skill-facts"));
    texts->addWidget(facts);
    row->addLayout(texts, 1);
    if (onSwitch) {
        auto* toggle = new AppSwitch(skill.enabled, std::move(onSwitch), card);
        toggle->setObjectName(QStringLiteral("skill-switch-") + skill.id);
        toggle->setAccessibleName(skill.name);
        row->addWidget(toggle, 0, Qt::AlignVCenter);
    }
    if (onDelete) {
        auto* remove = new QToolButton(card);
        remove->setObjectName(QStringLiteral("skill-delete-") + skill.id);
        remove->setIcon(QIcon(appIcon(AppIcon::remove, theme.onSurfaceVariant, 18, devicePixelRatioF())));
        remove->setToolTip(l10n.skillDelete());
        remove->setAccessibleName(l10n.skillDelete());
        remove->setAutoRaise(true);
        remove->setFocusPolicy(Qt::StrongFocus);
        // With the card as context object the connection ends when the card is destroyed.
        connect(remove, &QToolButton::clicked, this, std::move(onDelete));
        row->addWidget(remove, 0, Qt::AlignVCenter);
    }
    card->body()->addLayout(row);
}

// ---- SkillsPage ----

struct SkillsPageFlows {
    // Runs one import from the picker to the toast. The flag is set before the first wait and
    // cleared in the part that success, failure and cancelling share, so each of them enables the
    // buttons again. A cancelled picker leaves the source and `imported` empty and so ends without
    // a toast.
    static QCoro::Task<> import(QPointer<SkillsPage> page, bool folder) {
        if (!page || page->m_importing) co_return;
        const AppLocalizations& l10n = L10nContext::l10n(page);
        const Pickers& pickers = page->m_scope.read(pickersProvider);
        // No wait lies between the test of the flag and this line, so two clicks on the main
        // thread cannot both get through.
        page->m_importing = true;
        page->showImporting();
        std::optional<Skill> imported;
        bool failed = false;
        try {
            DeviceController::SkillSource source;
            if (folder) {
                auto picking = pickers.directory(l10n.skillImportFolder());
                const std::optional<QString> chosen = co_await std::move(picking);
                if (chosen) source.folder = *chosen;
            } else {
                auto picking = pickers.files({QStringLiteral("zip")}, l10n.skillImportZip(), false);
                const QStringList chosen = co_await std::move(picking);
                if (!chosen.isEmpty()) {
                    const QString path = chosen.front();
                    // The lambda owns a copy of the path because it runs on another thread. It
                    // relies on the default limit, 20 * 1024 * 1024 = 20971520 bytes.
                    auto reading = onWorker([path] { return readSkillZip(path); });
                    std::optional<QByteArray> bytes = co_await std::move(reading);
                    // Throwing sends an unreadable file down the same path as a failed import; the
                    // text is not shown, the catch below only sets `failed`.
                    if (!bytes) throw std::runtime_error("unreadable or too large");
                    source.zip = std::move(*bytes);
                }
            }
            // The page may have been closed during the picker or the read, and its scope is needed
            // here. The second half skips the import after a cancelled picker.
            if (page && (source.folder || source.zip)) {
                auto importing = ChatSource::of(page).read(page->m_scope).importSkill(std::move(source));
                imported = co_await std::move(importing);
            }
        } catch (const std::exception&) {
            failed = true;
        }
        // No wait follows this one, so a single test of the page covers the rest.
        if (!page) co_return;
        page->m_importing = false;
        page->showImporting();
        // Looked up again after the waits, so the toast uses the texts in force now and not those
        // from the start.
        const AppLocalizations& now = L10nContext::l10n(page);
        if (failed) {
            showToast(page, now.skillImportFailed(), AppIcon::error);
        } else if (imported) {
            showToast(page, now.skillImported(imported->name));
        }
    }

    // Takes the skill by value, because the card whose button was pressed may be replaced while
    // the question is open. The card is not removed here; that happens when render() gets a state
    // without the skill.
    static QCoro::Task<> remove(QPointer<SkillsPage> page, Skill skill) {
        const AppLocalizations& l10n = L10nContext::l10n(page);
        auto asking = confirmRemoval(page, l10n.skillDelete(), l10n.skillDeleteBody(skill.name), l10n.skillDelete(),
                                     QStringLiteral("skill-delete"));
        // The page is tested after the answer has come, as it may be closed while the question is
        // shown.
        if (!co_await std::move(asking) || !page) co_return;
        auto deleting = page->controller().deleteSkill(skill.id);
        co_await std::move(deleting);
    }
};

SkillsPage::SkillsPage(AppScope& scope, QWidget* parent) : QWidget(parent), m_scope(scope) {
    setObjectName(QStringLiteral("skills-page"));
    const AppLocalizations& l10n = L10nContext::l10n(parent);
    const AppTheme& theme = appThemeOf(parent);
    setAccessibleName(l10n.skillsTitle());
    const PageFrame frame = pageFrame(this, {.title = l10n.skillsTitle()});
    QWidget* content = frame.content;
    content->setMaximumWidth(760);
    QVBoxLayout* column = frame.column;
    column->addWidget(inkLabel(content, l10n.skillsDesc(), theme.text.bodyMedium, Ink::muted));
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    // On touch m_folderButton stays null, which showImporting() has to allow for.
    if (!isTouchPlatform(parent)) {
        m_folderButton = pageButton(content, ButtonKind::outlined, l10n.skillImportFolder(),
                                    QStringLiteral("skill-import-folder"), AppIcon::folder);
        connect(m_folderButton, &QPushButton::clicked, this, &SkillsPage::importFolder);
        buttons->addWidget(m_folderButton);
    }
    m_zipButton = pageButton(content, ButtonKind::outlined, l10n.skillImportZip(), QStringLiteral("skill-import-zip"),
                             AppIcon::add);
    connect(m_zipButton, &QPushButton::clicked, this, &SkillsPage::importZip);
    buttons->addWidget(m_zipButton);
    buttons->addStretch(1);
    column->addLayout(buttons);
    m_column = new QVBoxLayout;
    m_column->setContentsMargins(0, 0, 0, 0);
    column->addLayout(m_column);
    // Created after m_zipButton and m_column, which render() uses, so a state finds them set
    // whenever it arrives.
    m_follower = new ChatFollower(this, m_scope, [this](const DeviceState& state) { render(state); });
    // Neither result is awaited here: the page learns of skills only through the states that reach
    // render().
    onceShown(this, [this] {
        DeviceController& chat = controller();
        detach(chat.reloadSkills(), QStringLiteral("reload skills"));
        detach(chat.loadHostSkills(), QStringLiteral("host skills"));
    });
}

// Goes through the follower, so it must not be called before the constructor has created that.
DeviceController& SkillsPage::controller() const {
    return m_follower->controller();
}

// Brings the buttons in line with m_importing; call it after each change of the flag.
void SkillsPage::showImporting() {
    if (m_folderButton) m_folderButton->setEnabled(!m_importing);
    m_zipButton->setEnabled(!m_importing);
}

// `this` turns into a QPointer parameter, so the detached coroutine may outlive the page.
void SkillsPage::importFolder() {
    detach(SkillsPageFlows::import(this, true), QStringLiteral("import skill folder"));
}

void SkillsPage::importZip() {
    detach(SkillsPageFlows::import(this, false), QStringLiteral("import skill zip"));
}

// Rebuilds the whole list, but only when something shown has changed; otherwise the cards stay,
// and with them the keyboard focus.
void SkillsPage::render(const DeviceState& state) {
    const AppLocalizations& l10n = L10nContext::l10n(this);
    QStringList parts;
    // The "|" opens each list, so a skill that moves from one list to the other changes the key
    // although its fields stay the same. A field newly shown on the card belongs in here too, or a
    // change in it alone would not be drawn.
    for (const auto* list : {&state.skills, &state.hostSkills}) {
        parts << QStringLiteral("|");
        for (const Skill& skill : *list)
            parts << skill.id << skill.name << skill.description << QString::number(skill.enabled)
                  << QString::number(skill.files.size()) << QString::number(skill.hasScripts);
    }
    const QString key = parts.join(QChar(0x1f));
    // A key starts with "|" and so never equals the initial m_shownKey; the first state is drawn
    // even when both lists are empty.
    if (key == m_shownKey) return;
    m_shownKey = key;
    QVBoxLayout* body = renewBody(m_body, m_zipButton->parentWidget(), m_column, 10);
    if (state.skills.empty() && state.hostSkills.empty()) {
        auto* empty = new EmptyState({.icon = AppIcon::memory,
                                      .title = l10n.skillNone(),
                                      .message = l10n.skillNoneHint(),
                                      .key = QStringLiteral("skills-empty")},
                                     m_body);
        empty->setAccessibleName(l10n.skillNone());
        body->addWidget(empty);
        return;
    }
    // The callbacks outlive this call, so they hold the page weakly and copy the id or the skill
    // rather than refer into `state`.
    QPointer<SkillsPage> self(this);
    for (const Skill& skill : state.skills) {
        const QString id = skill.id;
        body->addWidget(new SkillCard(
            skill,
            [self, id](bool on) {
                if (self) detach(self->controller().setSkillOn(id, on), QStringLiteral("skill switch"));
            },
            [self, skill] {
                if (self) detach(SkillsPageFlows::remove(self, skill), QStringLiteral("delete skill"));
            },
            m_body));
    }
    // The label appears only with at least one host skill below it.
    if (!state.hostSkills.empty()) {
        auto* label = new SectionLabel(l10n.skillFromHost(), QMargins(4, 8, 4, 0), m_body);
        label->setObjectName(QStringLiteral("skills-from-host"));
        body->addWidget(label);
        for (const Skill& skill : state.hostSkills) body->addWidget(new SkillCard(skill, {}, {}, m_body));
    }
}

void openSkillsPage(QWidget* context, AppScope& scope) {
    // The page gets `context` as parent because its constructor looks up texts, theme and platform
    // through the parent.
    pushPage(context, ChatSource::keep(context, new SkillsPage(scope, context)));
}

}  // namespace vorblen
