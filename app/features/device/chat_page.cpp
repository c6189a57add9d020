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

#include "app/core/async/detach.h"
#include "app/core/pickers.h"
#include "app/features/device/answer_view.h"
#include "app/features/device/chat_attach.h"
#include "app/features/device/chat_commands.h"
#include "app/features/device/chat_drawer.h"
#include "app/features/device/chat_export.h"
#include "app/features/device/chat_loop.h"
#include "app/features/device/chat_source.h"
#include "app/features/device/composer.h"
#include "app/features/device/device_home.h"
#include "app/features/device/host_title.h"
#include "app/features/device/message_list.h"
#include "app/features/device/screen_links.h"
#include "app/features/device/skills_page.h"
#include "app/features/device/tune_dialog.h"
#include "app/host/terminal/terminal_shell.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/app_icons.h"
#include "app/ui/app_style.h"
#include "app/ui/app_theme.h"
#include "app/ui/popover.h"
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

ChatPage* chatPageOf(QWidget* context) {
    for (QWidget* widget = context; widget; widget = widget->parentWidget()) {
        if (auto* page = qobject_cast<ChatPage*>(widget)) return page;
    }
    return nullptr;
}

}  // namespace

void openChatModelMenu(QWidget* context) {
    if (ChatPage* page = chatPageOf(context)) detach(ChatPage::openModelMenu(page), QStringLiteral("model menu"));
}

void openChatTune(QWidget* context) {
    if (ChatPage* page = chatPageOf(context)) detach(ChatPage::tuneChat(page), QStringLiteral("tune"));
}

void exportChatOf(QWidget* context) {
    if (ChatPage* page = chatPageOf(context)) detach(ChatPage::exportChat(page), QStringLiteral("export"));
}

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
        // Shared prompts open with their page; until then the entry only closes the drawer.
        detach(showChatDrawer(this, m_scope, {}), QStringLiteral("chat drawer"));
    });
    bar->addWidget(m_drawerButton);
    m_title = new HostTitle(m_appBar);
    bar->addWidget(m_title, 0);
    bar->addStretch(1);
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
    m_welcome = new QLabel(L10nContext::l10n(parent).composerHint(), column);
    m_welcome->setObjectName(QStringLiteral("chat-welcome"));
    m_welcome->setAlignment(Qt::AlignCenter);
    m_welcome->setFont(theme.fontFor(theme.text.titleMedium));
    QPalette welcomePalette = m_welcome->palette();
    welcomePalette.setColor(QPalette::WindowText, theme.onSurfaceVariant);
    m_welcome->setPalette(welcomePalette);
    body->addWidget(m_welcome, 1);

    m_meterSlot = new QVBoxLayout;
    m_meterSlot->setContentsMargins(0, 0, 0, 0);
    body->addLayout(m_meterSlot);

    m_composer = new Composer(column);
    body->addWidget(m_composer);

    QPointer<ChatPage> self(this);
    m_loop = std::make_unique<RepeatLoop>(
        scope.read(loopTimerFactoryProvider),
        RepeatHooks{.state = [this]() -> const DeviceState& { return controller().state(); },
                    .send =
                        [this](const QString& id, const QString& text) {
                            // Not waited for: a failure shows through the state, and stops the loop.
                            detach(controller().send(id, text), QStringLiteral("loop send"));
                        },
                    .changed =
                        [self] {
                            if (self) self->renderBanners(self->controller().state());
                        },
                    .stopped =
                        [self] {
                            if (self && self->isVisible())
                                showToast(self, L10nContext::l10n(self).loopStopped(), AppIcon::info);
                        },
                    .finished =
                        [self](int sent) {
                            if (self && self->isVisible())
                                showToast(self, L10nContext::l10n(self).loopFinished(sent), AppIcon::info);
                        }});

    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive) detach(controller().resume(), QStringLiteral("chat resume"));
    });
    render();
}

ChatPage::~ChatPage() = default;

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
    renderTitle(state);
    renderBanners(state);
    renderMessages(state);
    renderMeter(state);
    renderComposer(state);
}

void ChatPage::renderTitle(const DeviceState& state) {
    const bool drawingShown = m_drawing && state.info && state.info->image.has_value();
    std::function<void()> open;
    if (state.status == LinkStatus::connected && !m_switchingTo) {
        QPointer<ChatPage> self(this);
        open = [self] {
            if (!self) return;
            const auto& link = self->m_scope.read(deviceScreenLinksProvider).modelMenu;
            if (link) link(self);
        };
    }
    m_title->setInputs(state, drawingShown, m_switchingTo, std::move(open));
}

QCoro::Task<> ChatPage::openModelMenu(QPointer<ChatPage> self) {
    if (!self) co_return;
    const DeviceState& state = self->controller().state();
    if (!state.info) co_return;
    const HostInfo info = *state.info;
    const bool drawing = self->m_drawing && info.image.has_value();
    const std::optional<ModelChoice> choice = co_await showModelSheet(self, modelMenuLists(info, drawing));
    if (!choice || !self) co_return;
    const bool currentImage = choice->image && info.image && info.image->id.value_or(QString()) == choice->option.id;
    const bool currentText = !choice->image && info.running && info.modelId.value_or(QString()) == choice->option.id;
    if (currentImage || currentText) {
        self->m_drawing = currentImage;
        if (currentImage) self->m_planning = false;
        self->render();
        co_return;
    }
    self->m_switchingTo = choice->option.name;
    self->render();
    QPointer<DeviceController> chat(&self->controller());
    const std::optional<LinkProblem> problem = co_await chat->switchModel(choice->option.id, choice->image);
    if (!self) co_return;
    self->m_switchingTo.reset();
    if (!problem) {
        self->m_drawing = choice->image;
        if (choice->image) self->m_planning = false;
    }
    self->render();
    const AppLocalizations& l10n = L10nContext::l10n(self);
    if (problem) {
        showToast(self, problemText(l10n, *problem), AppIcon::error);
    } else {
        showToast(self, l10n.switchedModel(choice->option.name), AppIcon::checkCircle);
    }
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
    const AppLocalizations& l10n = L10nContext::l10n(this);
    const std::optional<LoopRecord>& loop = m_loop ? m_loop->record() : std::nullopt;
    const QString loopText = loop && state.current == loop->conversation ? loopBannerText(l10n, *loop) : QString();
    const QString key = QStringLiteral("%1|%2|%3|%4")
                            .arg(state.storageError)
                            .arg(problem ? static_cast<int>(*problem) : -1)
                            .arg(conversation && conversation->temporary)
                            .arg(loopText);
    if (key == m_bannerKey) return;
    m_bannerKey = key;
    if (m_banners) {
        m_banners->hide();
        m_banners->deleteLater();
    }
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
    if (!loopText.isEmpty()) {
        column->addWidget(new StatusBanner({.tone = BannerTone::info,
                                            .text = loopText,
                                            .action = BannerAction{l10n.loopStop(),
                                                                   [self] {
                                                                       if (self) self->m_loop->stop(true);
                                                                   },
                                                                   QStringLiteral("loop-stop")},
                                            .key = QStringLiteral("loop-banner")},
                                           m_banners));
    }
    m_banners->setVisible(column->count() > 0);
    m_bannerSlot->addWidget(m_banners);
}

void ChatPage::renderMessages(const DeviceState& state) {
    const Conversation* conversation = state.current ? state.conversation(*state.current) : nullptr;
    m_welcome->setVisible(!conversation);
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
    inputs.touch = isTouchPlatform(this);
    inputs.onAttach = [self, vision = inputs.vision] {
        if (self)
            detach(attachToComposer(self->m_composer, self->m_scope.read(pickersProvider), vision),
                   QStringLiteral("attach"));
    };
    inputs.onAddImage = [self, vision = inputs.vision](bool camera) {
        if (self)
            detach(addImageToComposer(self->m_composer, self->m_scope.read(pickersProvider), vision, camera),
                   QStringLiteral("add image"));
    };
    inputs.onAddFolder = [self] {
        if (self) detach(addFolder(self), QStringLiteral("add folder"));
    };
    inputs.onOpenSkills = [self] {
        if (self) openSkillsPage(self, self->m_scope);
    };
    inputs.onRefreshSkills = [self] {
        if (!self) return;
        detach(self->controller().reloadSkills(), QStringLiteral("skills"));
        detach(self->controller().loadHostSkills(), QStringLiteral("host skills"));
    };
    inputs.onOpenMcp = [self] {
        if (!self) return;
        const auto& open = self->m_scope.read(deviceScreenLinksProvider).mcpPage;
        if (open) open(self);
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

QCoro::Task<> ChatPage::addFolder(QPointer<ChatPage> self) {
    const Pickers pickers = self->m_scope.read(pickersProvider);
    const std::optional<QString> path = co_await pickers.directory(L10nContext::l10n(self).addFolder());
    if (!path || !self) co_return;
    QPointer<DeviceController> chat(&self->controller());
    co_await chat->addFolder(chat->state().current, *path);
    if (self) showToast(self, L10nContext::l10n(self).folderAdded(), AppIcon::folder);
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

QCoro::Task<> ChatPage::startLoop(QPointer<ChatPage> self, QString argument) {
    const std::optional<LoopRequest> request = parseLoop(argument);
    if (!request) {
        if (self->m_loop->record()) {
            self->m_loop->stop(true);
        } else {
            showToast(self, L10nContext::l10n(self).loopNeedsText(), AppIcon::info);
        }
        co_return;
    }
    QPointer<DeviceController> chat(&self->controller());
    std::optional<QString> id = chat->state().current;
    if (!id) id = co_await chat->newConversation();
    if (!self || !chat) co_return;
    self->m_loop->start(*id, request->interval, request->message);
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
        case SlashAction::model:
            if (const auto& open = m_scope.read(deviceScreenLinksProvider).modelMenu) open(this);
            return;
        case SlashAction::exportChat:
            if (const auto& open = m_scope.read(deviceScreenLinksProvider).exportChat) open(this);
            return;
        case SlashAction::tune:
            if (const auto& open = m_scope.read(deviceScreenLinksProvider).tune) open(this);
            return;
        case SlashAction::loop:
            detach(startLoop(this, argument), QStringLiteral("loop"));
            return;
        default:
            // The pages and dialogs of the other commands arrive with their own screens.
            showToast(this, QStringLiteral("/") + command.name + QStringLiteral(" · ") + command.title, AppIcon::info);
            return;
    }
}

}  // namespace vorblen
