#include "app/features/device/chat_page.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/chat/chat_view_watch.h"
#include "app/core/async/detach.h"
#include "app/features/device/answer_view.h"
#include "app/features/device/chat_commands.h"
#include "app/features/device/chat_drawer.h"
#include "app/features/device/chat_export.h"
#include "app/features/device/chat_source.h"
#include "app/features/device/composer.h"
#include "app/features/device/device_home.h"
#include "app/features/device/message_list.h"
#include "app/features/device/screen_links.h"
#include "app/features/device/prompts_page.h"
#include "app/features/device/tune_dialog.h"
#include "app/features/device/welcome_view.h"
#include "app/host/terminal/terminal_shell.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/app_icons.h"
#include "app/ui/app_style.h"
#include "app/ui/app_theme.h"
#include "app/ui/status_banner.h"
#include "app/ui/toast.h"

namespace vorblen {

namespace {

constexpr int kBodyWidth = 860;

bool touchPlatform() {
#if defined(Q_OS_ANDROID) || defined(Q_OS_IOS)
    return true;
#else
    return false;
#endif
}

std::optional<LinkProblem> shownProblem(const DeviceState& state) {
    if (!state.problem) return std::nullopt;
    switch (*state.problem) {
        case LinkProblem::unreachable:
        case LinkProblem::rejected:
        case LinkProblem::notRunning:
            return state.problem;
        default:
            return std::nullopt;
    }
}

}  // namespace

ChatPage::ChatPage(AppScope& scope, QWidget* parent) : QWidget(parent), m_scope(scope) {
    setObjectName(QStringLiteral("chat-page"));
    const AppLocalizations& l10n = L10nContext::l10n(parent);
    const AppTheme& theme = appThemeOf(parent);
    setAccessibleName(l10n.newChat());
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    m_appBar = new QWidget(this);
    m_appBar->setObjectName(QStringLiteral("chat-app-bar"));
    auto* bar = new QHBoxLayout(m_appBar);
    bar->setContentsMargins(16, 8, 12, 8);
    m_drawerButton = new QToolButton(m_appBar);
    m_drawerButton->setObjectName(QStringLiteral("drawer-button"));
    m_drawerButton->setToolTip(l10n.chatLabel());
    m_drawerButton->setAccessibleName(l10n.chatLabel());
    m_drawerButton->setAutoRaise(true);
    m_drawerButton->setIcon(QIcon(appIcon(AppIcon::chat, theme.onSurfaceVariant, 20, devicePixelRatioF())));
    connect(m_drawerButton, &QToolButton::clicked, this, [this] {
        QPointer<ChatPage> self(this);
        detach(showChatDrawer(this, m_scope,
                              [self] {
                                  if (self) openPromptsForChat(self, self->m_scope);
                              }),
               QStringLiteral("chat drawer"));
    });
    bar->addWidget(m_drawerButton);
    auto* title = new QLabel(m_appBar);
    title->setObjectName(QStringLiteral("chat-title"));
    title->setFont(theme.fontFor(theme.text.titleMedium));
    bar->addWidget(title, 1);
    m_newChat = new QPushButton(QIcon(appIcon(AppIcon::add, theme.onSurfaceVariant, 18, devicePixelRatioF())),
                                l10n.newChat(), m_appBar);
    m_newChat->setObjectName(QStringLiteral("new-chat"));
    m_newChat->setAccessibleName(l10n.newChat());
    setButtonKind(m_newChat, ButtonKind::text);
    connect(m_newChat, &QPushButton::clicked, this, [this] { controller().select(std::nullopt); });
    bar->addWidget(m_newChat);
    outer->addWidget(m_appBar);

    // The body: a centred column at most 860 wide.
    auto* bodyRow = new QHBoxLayout;
    bodyRow->setContentsMargins(16, 0, 16, 16);
    auto* column = new QWidget(this);
    column->setMaximumWidth(kBodyWidth);
    auto* body = new QVBoxLayout(column);
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(10);
    bodyRow->addStretch(0);
    bodyRow->addWidget(column, 1);
    bodyRow->addStretch(0);
    outer->addLayout(bodyRow, 1);

    m_bannerSlot = new QVBoxLayout;
    m_bannerSlot->setContentsMargins(0, 0, 0, 0);
    body->addLayout(m_bannerSlot);

    m_list = new MessageList(LiveTime::of(scope), column);
    body->addWidget(m_list, 1);
    QPointer<ChatPage> self(this);
    auto start = [self](const SharedPrompt& prompt) {
        if (self) detach(self->controller().newConversation({.prompt = prompt}), QStringLiteral("chat start"));
    };
    m_welcome = new Welcome({.start = start,
                             .openPrompts =
                                 [self, start] {
                                     if (self) openPromptsPage(self, self->m_scope, start);
                                 },
                             .select =
                                 [self](const QString& id) {
                                     if (self) self->controller().select(id);
                                 },
                             .loadPrompts =
                                 [self] {
                                     if (self) detach(self->controller().loadPrompts(), QStringLiteral("prompts"));
                                 }},
                            column);
    body->addWidget(m_welcome, 1);

    m_meterSlot = new QVBoxLayout;
    m_meterSlot->setContentsMargins(0, 0, 0, 0);
    body->addLayout(m_meterSlot);

    m_composer = new Composer(column);
    body->addWidget(m_composer);

    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive) detach(controller().resume(), QStringLiteral("chat resume"));
    });
    // A rebuilt controller (another vault view) is read again.
    connect(&m_scope.read(chatRebuildsProvider), &NotifierBase::changed, this, &ChatPage::render);
    render();
}

DeviceController& ChatPage::controller() const {
    return ChatSource::of(this).read(m_scope);
}

void ChatPage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (m_connectScheduled) return;
    m_connectScheduled = true;
    QPointer<ChatPage> self(this);
    QTimer::singleShot(0, this, [self] {
        if (self) detach(self->controller().connect(), QStringLiteral("chat connect"));
    });
}

void ChatPage::render() {
    DeviceController& chat = controller();
    if (m_watched != &chat) {
        if (m_watched) disconnect(m_watched, nullptr, this, nullptr);
        m_watched = &chat;
        connect(&chat, &DeviceController::changed, this, &ChatPage::render);
    }
    const DeviceState& state = chat.state();
    m_newChat->setVisible(!ChatSource::listInSidebarOf(this));
    m_drawerButton->setVisible(!ChatSource::listInSidebarOf(this));
    renderBanners(state);
    renderMessages(state);
    renderMeter(state);
    renderComposer(state);
}

void ChatPage::renderMeter(const DeviceState& state) {
    const Conversation* conversation = state.current ? state.conversation(*state.current) : nullptr;
    QString key;
    double left = 1;
    std::function<void()> compact;
    if (conversation && !conversation->messages.empty()) {
        const double usage = m_usage.usage(*conversation, state, [&] {
            ++m_contextEstimates;
            return controller().contextUsage(*conversation);
        });
        left = contextLeft(usage);
        if (showsContextLeft(left)) {
            const bool offer = offersCompaction(state, *conversation);
            key = QStringLiteral("%1|%2").arg(left).arg(offer);
            if (offer) {
                QPointer<ChatPage> self(this);
                compact = [self, id = conversation->id] {
                    if (self) detach(self->controller().compact(id), QStringLiteral("compact"));
                };
            }
        }
    }
    if (key == m_meterKey) return;
    m_meterKey = key;
    if (m_meter) {
        m_meter->hide();
        m_meter->deleteLater();
        m_meter = nullptr;
    }
    if (key.isEmpty()) return;
    m_meter = new ContextLeft(left, std::move(compact), this);
    m_meterSlot->addWidget(m_meter);
}

void ChatPage::renderBanners(const DeviceState& state) {
    const Conversation* conversation = state.current ? state.conversation(*state.current) : nullptr;
    const std::optional<LinkProblem> problem = shownProblem(state);
    const QString key = QStringLiteral("%1|%2|%3")
                            .arg(state.storageError)
                            .arg(problem ? static_cast<int>(*problem) : -1)
                            .arg(conversation && conversation->temporary);
    if (key == m_bannerKey) return;
    m_bannerKey = key;
    if (m_banners) {
        m_banners->hide();
        m_banners->deleteLater();
    }
    const AppLocalizations& l10n = L10nContext::l10n(this);
    m_banners = new QWidget(this);
    auto* column = new QVBoxLayout(m_banners);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    QPointer<ChatPage> self(this);
    if (state.storageError) {
        column->addWidget(new StatusBanner({.tone = BannerTone::error,
                                            .text = l10n.storageUnavailable(),
                                            .action = BannerAction{l10n.retry(),
                                                                   [self] {
                                                                       if (self)
                                                                           detach(self->controller().retryStorage(),
                                                                                  QStringLiteral("chat storage"));
                                                                   },
                                                                   QStringLiteral("storage-retry")},
                                            .key = QStringLiteral("storage-error")},
                                           m_banners));
    }
    if (problem) {
        const bool rejected = *problem == LinkProblem::rejected;
        column->addWidget(new StatusBanner(
            {.tone = BannerTone::error,
             .text = problemText(l10n, *problem),
             .action = BannerAction{rejected ? l10n.pairAgain() : l10n.retry(),
                                    [self, rejected] {
                                        if (!self) return;
                                        DeviceController& chat = self->controller();
                                        detach(rejected ? chat.unpair() : chat.connect(), QStringLiteral("chat link"));
                                    },
                                    rejected ? QStringLiteral("pair-again") : QStringLiteral("problem-retry")},
             .key = QStringLiteral("problem-banner")},
            m_banners));
    }
    if (conversation && conversation->temporary) {
        column->addWidget(new StatusBanner(
            {.tone = BannerTone::info, .text = l10n.temporaryBanner(), .key = QStringLiteral("temporary-banner")},
            m_banners));
    }
    m_banners->setVisible(column->count() > 0);
    m_bannerSlot->addWidget(m_banners);
}

void ChatPage::renderMessages(const DeviceState& state) {
    const Conversation* conversation = state.current ? state.conversation(*state.current) : nullptr;
    m_welcome->setVisible(!conversation);
    if (!conversation) m_welcome->setInputs(state, m_drawing && state.info && state.info->image.has_value());
    m_list->setVisible(conversation != nullptr);
    if (!conversation) return;
    QPointer<ChatPage> self(this);
    const QString id = conversation->id;
    MessageListActions actions{
        .retry =
            [self](const QString& id) {
                if (self) detach(self->controller().retry(id), QStringLiteral("chat retry"));
            },
        .regenerate =
            [self](const QString& id) {
                if (self) detach(self->controller().regenerate(id), QStringLiteral("chat regenerate"));
            },
        .editAndResend =
            [self](const QString& id, int index, const QString& text) {
                if (self) detach(self->controller().editAndResend(id, index, text), QStringLiteral("chat edit"));
            },
        .answerApproval =
            [self](ApprovalChoice choice, int number) {
                if (self) self->controller().answerApproval(choice, number);
            },
        .fork =
            [self, id](int keep) {
                if (self) detach(self->controller().forkConversation(id, keep), QStringLiteral("chat fork"));
            }};
    // The shell is looked up on PATH once: a streamed chunk renders the list again.
    static const QString shell = shellTitle(defaultShell().kind);
    m_list->setInputs(*conversation, state, std::move(actions), shell);
}

void ChatPage::renderComposer(const DeviceState& state) {
    const Conversation* conversation = state.current ? state.conversation(*state.current) : nullptr;
    const bool connected = state.status == LinkStatus::connected;
    const bool canDraw = state.info && state.info->image.has_value();
    ComposerInputs inputs;
    inputs.canDraw = canDraw;
    inputs.drawing = m_drawing && canDraw;
    inputs.planning = m_planning;
    inputs.vision = state.info && state.info->vision;
    inputs.busy = conversation && state.sending.contains(conversation->id);
    SlashContext context;
    context.allowFolders = !touchPlatform();
    context.connected = connected;
    context.hasMessages = conversation && !conversation->messages.empty();
    context.canRetry =
        context.hasMessages && conversation->messages.back().role != QStringLiteral("user") && !inputs.busy;
    context.inProject = conversation && conversation->group.has_value();
    context.offersMcp = ChatSource::mcpOf(this);
    if (connected) context.prompts = state.prompts;
    context.skills = state.availableSkills();
    inputs.commands = slashCommands(L10nContext::l10n(this), context);
    inputs.allowFolders = context.allowFolders;
    if (conversation) {
        for (const QString& folder : conversation->folders) inputs.folders.push_back({folder, false});
        inputs.web = conversation->web;
    }
    for (const Skill& skill : context.skills) {
        inputs.skills.emplace_back(skill, conversation && conversation->skills.contains(skill.key()));
    }
    QPointer<ChatPage> self(this);
    inputs.onDrawing = [self](bool on) {
        if (!self) return;
        self->m_drawing = on;
        if (on) self->m_planning = false;
        self->render();
    };
    inputs.onPlanning = [self](bool on) {
        if (!self) return;
        self->m_planning = on;
        if (on) self->m_drawing = false;
        self->render();
    };
    inputs.onCommand = [self](const SlashCommand& command, const QString& argument) {
        if (self) self->runCommand(command, argument);
    };
    inputs.onSend = [self](const QString& text, const QStringList& images, const std::vector<AttachedFile>& files) {
        if (self) self->sendMessage(text, images, files);
    };
    inputs.onToggleWeb = [self] {
        if (self) detach(self->controller().toggleWeb(self->controller().state().current), QStringLiteral("web"));
    };
    inputs.onRemoveFolder = [self](const QString& path) {
        if (!self) return;
        const auto current = self->controller().state().current;
        if (current) detach(self->controller().removeFolder(*current, path), QStringLiteral("folder"));
    };
    inputs.onToggleSkill = [self](const Skill& skill) {
        if (self)
            detach(self->controller().toggleSkill(self->controller().state().current, skill.key()),
                   QStringLiteral("skill"));
    };
    inputs.onPaletteOpen = [self, connected, loaded = state.promptsLoaded] {
        if (self && connected && !loaded) detach(self->controller().loadPrompts(), QStringLiteral("prompts"));
    };
    m_composer->setInputs(std::move(inputs));
}

void ChatPage::sendMessage(QString text, QStringList images, std::vector<AttachedFile> files) {
    const bool planning = m_planning;
    m_planning = false;
    QPointer<ChatPage> self(this);
    auto run = [](QPointer<ChatPage> self, QString text, QStringList images, std::vector<AttachedFile> files,
                  bool planning) -> QCoro::Task<> {
        DeviceController& chat = self->controller();
        QPointer<DeviceController> guard(&chat);
        std::optional<QString> id = chat.state().current;
        if (!id) id = co_await chat.newConversation();
        if (!guard) co_return;
        co_await guard->send(*id, text,
                             {.files = std::move(files),
                              .images = std::move(images),
                              .mode = planning ? std::optional<QString>(QStringLiteral("plan")) : std::nullopt});
    };
    detach(run(self, std::move(text), std::move(images), std::move(files), planning), QStringLiteral("chat send"));
    if (planning) render();
}

QCoro::Task<> ChatPage::exportChat(QPointer<ChatPage> self) {
    const DeviceState& state = self->controller().state();
    const Conversation* conversation = state.current ? state.conversation(*state.current) : nullptr;
    if (!conversation) co_return;
    const bool saved = co_await saveConversationMarkdown(self, self->m_scope, *conversation);
    if (saved && self) showToast(self, L10nContext::l10n(self).exported(), AppIcon::checkCircle);
}

QCoro::Task<> ChatPage::tuneChat(QPointer<ChatPage> self) {
    const DeviceState& state = self->controller().state();
    const TuneSettings current = TuneSettings::of(state.current ? state.conversation(*state.current) : nullptr);
    const std::optional<TuneSettings> chosen = co_await showTuneDialog(self, current);
    if (!chosen || !self) co_return;
    QPointer<DeviceController> chat(&self->controller());
    std::optional<QString> id = chat->state().current;
    if (!id) id = co_await chat->newConversation();
    if (!chat) co_return;
    co_await chat->setSettings(
        *id, {.temperature = chosen->temperature, .maxTokens = chosen->maxTokens, .thinking = chosen->thinking});
}

void ChatPage::runCommand(const SlashCommand& command, const QString& argument) {
    DeviceController& chat = controller();
    switch (command.action) {
        case SlashAction::newChat:
            chat.select(std::nullopt);
            return;
        case SlashAction::temporary:
            detach(chat.newConversation({.temporary = true}), QStringLiteral("temporary chat"));
            return;
        case SlashAction::plan:
            m_planning = true;
            m_drawing = false;
            if (!argument.isEmpty()) {
                sendMessage(argument, {}, {});
            } else {
                render();
            }
            return;
        case SlashAction::retry:
            if (chat.state().current) detach(chat.regenerate(*chat.state().current), QStringLiteral("regenerate"));
            return;
        case SlashAction::file:
            m_composer->attach();
            return;
        case SlashAction::exportChat:
            detach(exportChat(this), QStringLiteral("export"));
            return;
        case SlashAction::tune:
            detach(tuneChat(this), QStringLiteral("tune"));
            return;
        case SlashAction::mcp:
            if (const auto& open = m_scope.read(deviceScreenLinksProvider).mcp) open(this);
            return;
        case SlashAction::prompts:
            openPromptsForChat(this, m_scope);
            return;
        case SlashAction::skills:
        case SlashAction::memory:
            if (const auto& open = command.action == SlashAction::skills
                                       ? m_scope.read(deviceScreenLinksProvider).skills
                                       : m_scope.read(deviceScreenLinksProvider).memory)
                open(this);
            return;
        case SlashAction::loop:
            // The repeat itself arrives with its banner; a loop without a message is answered here.
            if (!parseLoop(argument)) {
                showToast(this, L10nContext::l10n(this).loopNeedsText(), AppIcon::info);
                return;
            }
            [[fallthrough]];
        default:
            // The pages and dialogs of the other commands arrive with their own screens.
            showToast(this, QStringLiteral("/") + command.name + QStringLiteral(" · ") + command.title, AppIcon::info);
            return;
    }
}

}  // namespace vorblen
