/*
 * Shows the phone's model files with the engine's state, and lets a file be deleted or a chat be
 * opened. The screen is drawn by render(), which rebuilds the whole body from the engine's state,
 * m_runtime and m_files; it runs at construction, when the engine reports a change, and twice in a
 * relist. relist() first clears m_files, which stands for "still loading", then fills it from a
 * queued call. Deleting is a coroutine that asks first, checks that page and engine are still
 * there, and ends in a relist.
 */
#include "app/features/device/local_model_page.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/core/async/detach.h"
#include "app/features/device/chat_page.h"
#include "app/features/device/device_pages.h"
#include "app/features/device/device_widgets.h"
#include "app/features/device/page_frame.h"
#include "app/l10n/app_localizations.h"
#include "app/phone/phone_chat_controller.h"
#include "app/ui/app_theme.h"
#include "app/ui/section_label.h"
#include "app/ui/setting_rows.h"
#include "app/ui/spinner.h"
#include "app/ui/status_banner.h"
#include "app/ui/surface_card.h"

namespace vorblen {

// Divides by 1024 cubed, so the GB are binary ones: 5368709120 bytes give "5.00 GB", while 1048576
// bytes round to "0.00 GB". QString::number ignores the locale, so the decimal sign is a point in
// any language.
QString modelSizeText(qint64 bytes) {
    return QString::number(static_cast<double>(bytes) / 1073741824.0, 'f', 2) + QStringLiteral(" GB");
}

namespace {

// exited leaves the switch for the return below, which also gives a text for a value outside the
// enum. Having no default lets the compiler warn when a new problem is added without its case.
QString engineProblemText(const AppLocalizations& l10n, PhoneEngineProblem problem) {
    switch (problem) {
        case PhoneEngineProblem::noEngine:
            return l10n.localModelUnsupported();
        case PhoneEngineProblem::notGguf:
            return l10n.localModelNotGguf();
        case PhoneEngineProblem::tooLarge:
            return l10n.localModelTooLarge();
        case PhoneEngineProblem::startFailed:
            return l10n.localModelStartFailed();
        case PhoneEngineProblem::exited:
            break;
    }
    return l10n.localModelExited();
}

}  // namespace

struct LocalModelFlows {
    // Both parameters are taken by value, so they live in the coroutine while the question is
    // open; a render in that time may delete the button that started it.
    static QCoro::Task<> remove(QPointer<LocalModelPage> page, QString path) {
        const AppLocalizations& l10n = L10nContext::l10n(page);
        auto asking = confirmRemoval(page, l10n.localModelDeleteTitle(), l10n.localModelDeleteBody(),
                                     l10n.deleteButton(), QStringLiteral("local-model-delete"));
        // Page and engine may be gone once the answer comes. The page must be tested before its
        // m_engine is read. Nothing suspends after this line, so the one check serves the rest.
        if (!co_await std::move(asking) || !page || !page->m_engine) co_return;
        try {
            page->m_engine->deleteModel(path);
        } catch (const std::exception&) {
            // Gone already or outside the folder: the new listing shows what is there.
        }
        if (page->isVisible()) page->relist();
    }
};

LocalModelPage::LocalModelPage(AppScope& scope, QWidget* parent)
    : QWidget(parent), m_scope(scope), m_engine(&scope.read(phoneEngineProvider)) {
    setObjectName(QStringLiteral("local-model-page"));
    const AppLocalizations& l10n = L10nContext::l10n(parent);
    setAccessibleName(l10n.localModelTitle());
    const PageFrame frame = pageFrame(this, {.title = l10n.localModelTitle()});
    m_content = frame.content;
    m_column = frame.column;
    // A change in the engine redraws the page but doesn't read the folder again; that is left to
    // relist().
    connect(m_engine, &PhoneEngine::changed, this, &LocalModelPage::render);
    render();
    // After the first frame: the list shows its progress first.
    onceShown(this, [this] {
        if (!m_engine) return;
        // Stored before relist(), whose first render can then already show the runtime and enable
        // the buttons.
        m_runtime = m_engine->checkRuntime();
        relist();
    });
}

// The queued call lets this return before the folder is read, with the spinner already in place.
// The reading still runs in the page's own thread. Qt drops the call if the page is destroyed
// first; the check inside covers the engine as well.
void LocalModelPage::relist() {
    m_files.reset();
    render();
    QPointer<LocalModelPage> self(this);
    QMetaObject::invokeMethod(
        this,
        [self] {
            if (!self || !self->m_engine) return;
            self->m_files = self->m_engine->listModels();
            self->render();
        },
        Qt::QueuedConnection);
}

void LocalModelPage::render() {
    if (!m_engine) return;
    const AppLocalizations& l10n = L10nContext::l10n(this);
    const AppTheme& theme = appThemeOf(this);
    const PhoneEngineState& state = m_engine->state();
    const bool runtime = m_runtime.has_value() || state.runtime.has_value();
    // Has to come before the first card, since the widgets below take m_body as parent.
    QVBoxLayout* body = renewBody(m_body, m_content, m_column, 12);
    QPointer<LocalModelPage> self(this);

    auto* card =
        new SurfaceCard({.padding = QMargins(16, 14, 16, 14), .key = QStringLiteral("local-model-runtime")}, m_body);
    card->setAccessibleName(l10n.localModelTitle());
    card->body()->setSpacing(6);
    // The engine's own description comes first, then the result of the page's check, and the brief
    // text only when there is neither.
    const std::optional<QString> described = state.runtime ? state.runtime : m_runtime;
    card->body()->addWidget(inkLabel(card, described.value_or(l10n.localModelBrief()), theme.text.bodyLarge));
    card->body()->addWidget(inkLabel(card, l10n.localModelNote(), theme.text.bodySmall, Ink::muted));
    body->addWidget(card);

    if (state.problem) {
        body->addWidget(new StatusBanner({.tone = BannerTone::error,
                                          .text = engineProblemText(l10n, *state.problem),
                                          .key = QStringLiteral("local-model-problem")},
                                         m_body));
    }
    if (state.status == PhoneEngineStatus::running) {
        QPushButton* chat = pageButton(m_body, ButtonKind::filled, l10n.localModelChat(),
                                       QStringLiteral("local-model-chat"), AppIcon::chat);
        connect(chat, &QPushButton::clicked, this, [self] {
            if (self) pushPage(self, new PhoneLocalChatScreen(self->m_scope, self));
        });
        body->addWidget(chat, 0, Qt::AlignLeft);
    }

    body->addWidget(new SectionLabel(l10n.localModelListTitle(), QMargins(4, 8, 4, 0), m_body));
    auto* list = new SurfaceCard({.padding = QMargins(4, 4, 4, 4), .key = QStringLiteral("local-model-list")}, m_body);
    list->setAccessibleName(l10n.localModelListTitle());
    // Three states: unset means not read yet, empty means read with nothing found, and otherwise
    // there is one row for a file.
    if (!m_files) {
        auto* spinner = new Spinner(list, 24, 3);
        spinner->setObjectName(QStringLiteral("local-model-loading"));
        spinner->setAccessibleName(l10n.localModelListTitle());
        list->body()->addSpacing(12);
        list->body()->addWidget(spinner, 0, Qt::AlignHCenter);
        list->body()->addSpacing(12);
    } else if (m_files->isEmpty()) {
        QLabel* empty = inkLabel(list, l10n.localModelEmpty(), theme.text.bodyMedium, Ink::muted);
        empty->setObjectName(QStringLiteral("local-model-empty"));
        empty->setContentsMargins(12, 12, 12, 12);
        list->body()->addWidget(empty);
    } else {
        bool first = true;
        for (const QFileInfo& file : *m_files) {
            if (!first) list->body()->addWidget(thinDivider(list, 14));
            first = false;
            auto* trailing = new QWidget(list);
            auto* line = new QHBoxLayout(trailing);
            line->setContentsMargins(0, 0, 0, 0);
            line->setSpacing(4);
            // Object names use the full file name, while the row's title drops the last suffix. So
            // a.gguf and a.bin would both be titled "a" but keep different names.
            QPushButton* start = pageButton(trailing, ButtonKind::text, l10n.localModelStart(),
                                            QStringLiteral("local-model-start-") + file.fileName());
            // Starting a model needs the phone's runtime, which this build has not.
            start->setEnabled(runtime);
            line->addWidget(start);
            auto* remove = new QToolButton(trailing);
            remove->setObjectName(QStringLiteral("local-model-delete-") + file.fileName());
            remove->setIcon(QIcon(appIcon(AppIcon::remove, theme.onSurfaceVariant, 18, devicePixelRatioF())));
            remove->setToolTip(l10n.deleteButton());
            remove->setAccessibleName(l10n.deleteButton());
            remove->setAutoRaise(true);
            remove->setFocusPolicy(Qt::StrongFocus);
            // Copied out for the click handler, because m_files can be replaced before the button
            // is pressed.
            const QString path = file.absoluteFilePath();
            connect(remove, &QToolButton::clicked, this,
                    [self, path] { detach(LocalModelFlows::remove(self, path), QStringLiteral("delete model")); });
            line->addWidget(remove);
            list->body()->addWidget(new SettingRow({.title = file.completeBaseName(),
                                                    .description = modelSizeText(file.size()),
                                                    .trailing = trailing,
                                                    .icon = AppIcon::memory,
                                                    .key = QStringLiteral("local-model-") + file.fileName()},
                                                   list));
        }
    }
    body->addWidget(list);

    QPushButton* import = pageButton(m_body, ButtonKind::outlined, l10n.localModelImport(),
                                     QStringLiteral("local-model-import"), AppIcon::document);
    import->setEnabled(runtime);
    body->addWidget(import, 0, Qt::AlignLeft);
}

// The base is built first, so the ChatPage can be given this object as its source.
PhoneLocalChatScreen::PhoneLocalChatScreen(AppScope& scope, QWidget* parent)
    : ChatSource(ChatProvider::of(phoneChatControllerProvider), false, false, parent) {
    setObjectName(QStringLiteral("phone-local-chat"));
    setPage(new ChatPage(scope, this));
}

}  // namespace vorblen
