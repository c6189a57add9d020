/*
 * Builds the chat page and keeps it in step with its DeviceController. Every change of the
 * controller runs render, which reads the state again and hands it to the title, banners, message
 * view, meter and composer; what the user does comes back through callbacks that call the
 * controller or set a page flag and render again. The planning, drawing, web-busy and switching
 * flags live in the page, not in the controller's state. Work that waits runs as detached
 * coroutines, which hold the page and the controller through QPointer and check them after a wait,
 * since either can be gone by then.
 */
#include "app/features/device/chat_page.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <array>

#include "app/chat/chat_view_watch.h"
#include "app/core/async/detach.h"
#include "app/core/errors.h"
#include "app/core/pickers.h"
#include "app/features/device/answer_view.h"
#include "app/features/device/chat_attach.h"
#include "app/features/device/chat_commands.h"
#include "app/features/device/chat_drawer.h"
#include "app/features/device/chat_export.h"
#include "app/features/device/chat_loop.h"
#include "app/features/device/chat_source.h"
#include "app/features/device/chat_touch.h"
#include "app/features/device/composer.h"
#include "app/features/device/device_home.h"
#include "app/features/device/device_pages.h"
#include "app/features/device/device_sections.h"
#include "app/features/device/device_settings_page.h"
#include "app/features/device/host_title.h"
#include "app/features/device/message_list.h"
#include "app/features/device/prompts_page.h"
#include "app/features/device/route_details_page.h"
#include "app/features/device/route_status.h"
#include "app/features/device/screen_links.h"
#include "app/features/device/skills_page.h"
#include "app/features/device/tune_dialog.h"
#include "app/features/device/welcome_view.h"
#include "app/host/terminal/side_pane_controller.h"
#include "app/host/terminal/terminal_shell.h"
#include "app/l10n/app_localizations.h"
#include "app/phone/phone_engine.h"
#include "app/ui/app_dialog.h"
#include "app/ui/app_icons.h"
#include "app/ui/app_style.h"
#include "app/ui/app_theme.h"
#include "app/ui/popover.h"
#include "app/ui/status_banner.h"
#include "app/ui/toast.h"
#include "app/ui/touch_look.h"

namespace vorblen {

namespace {

constexpr int kBodyWidth = 860;

// Fixed when the program is built, unlike m_touch, which follows the theme. It decides whether
// folders are offered in the slash commands and the composer.
bool touchPlatform() {
#if defined(Q_OS_ANDROID) || defined(Q_OS_IOS)
    return true;
#else
    return false;
#endif
}

// Lets through the three problems the page has a banner for. With another problem the result is
// empty, so renderBanners treats the page as having none.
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

// Starts at the widget itself, so a ChatPage passed in finds itself. Null when no page is above
// it, and the three functions below then do nothing.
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

// Builds the fixed parts once, top to bottom: app bar, banner slot, views, meter slot, composer.
// The callbacks hold a QPointer where they may be called after the page is gone. The render at the
// end needs the widgets and m_loop to exist, so new parts belong before it.
ChatPage::ChatPage(AppScope& scope, QWidget* parent) : QWidget(parent), m_scope(scope) {
    setObjectName(QStringLiteral("chat-page"));
    const AppLocalizations& l10n = L10nContext::l10n(parent);
    const AppTheme& theme = appThemeOf(parent);
    setAccessibleName(l10n.newChat());
    // Read once, from whether the theme has a sea part. It picks the button classes, the centred
    // title and the route displays, so a later theme change does not switch the look of a page
    // already built.
    m_touch = theme.sea.has_value();
    auto* frame = new QVBoxLayout(this);
    frame->setContentsMargins(0, 0, 0, 0);
    auto* sheet = new SeaSheet(this);
    frame->addWidget(sheet);
    QVBoxLayout* outer = sheet->content();

    m_appBar = new QWidget(this);
    m_appBar->setObjectName(QStringLiteral("chat-app-bar"));
    m_appBar->setAccessibleName(l10n.chatLabel());
    auto* bar = new QHBoxLayout(m_appBar);
    bar->setContentsMargins(16, 8, 12, 8);
    // The drawer gets its own guarded pointer for the prompts callback, because the page can be
    // destroyed while the drawer is still open.
    const auto openDrawer = [this] {
        QPointer<ChatPage> self(this);
        detach(showChatDrawer(this, m_scope,
                              [self] {
                                  if (self) openPromptsForChat(self, self->m_scope);
                              }),
               QStringLiteral("chat drawer"));
    };
    // Selecting nothing leaves no current conversation, so the welcome view shows. No conversation
    // is made here; sendMessage makes one when the first message goes out.
    const auto startNew = [this] { controller().select(std::nullopt); };
    if (m_touch) {
        // The touch look's round glass buttons.
        m_drawerButton =
            new SeaRoundButton(AppIcon::chat, openDrawer, l10n.chatLabel(), m_appBar, QStringLiteral("drawer-button"));
    } else {
        auto* drawer = new QToolButton(m_appBar);
        drawer->setObjectName(QStringLiteral("drawer-button"));
        drawer->setToolTip(l10n.chatLabel());
        drawer->setAccessibleName(l10n.chatLabel());
        drawer->setAutoRaise(true);
        drawer->setIcon(QIcon(appIcon(AppIcon::chat, theme.onSurfaceVariant, 20, devicePixelRatioF())));
        connect(drawer, &QToolButton::clicked, this, openDrawer);
        m_drawerButton = drawer;
    }
    bar->addWidget(m_drawerButton);
    m_title = new HostTitle(m_appBar);
    // The touch look centres the title.
    if (m_touch) bar->addStretch(1);
    bar->addWidget(m_title, 0);
    bar->addStretch(1);
    if (m_touch) {
        m_newChat = new SeaRoundButton(AppIcon::add, startNew, l10n.newChat(), m_appBar, QStringLiteral("new-chat"));
    } else {
        auto* newChat = new QPushButton(QIcon(appIcon(AppIcon::add, theme.onSurfaceVariant, 18, devicePixelRatioF())),
                                        l10n.newChat(), m_appBar);
        newChat->setObjectName(QStringLiteral("new-chat"));
        newChat->setAccessibleName(l10n.newChat());
        setButtonKind(newChat, ButtonKind::text);
        connect(newChat, &QPushButton::clicked, this, startNew);
        m_newChat = newChat;
    }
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
    // The column has the only stretch factor, so it takes the width until it reaches its maximum,
    // and the spacers share the rest. In a row 1168 wide inside its margins the column gets 860
    // and each side 154.
    bodyRow->addStretch(0);
    bodyRow->addWidget(column, 1);
    bodyRow->addStretch(0);
    outer->addLayout(bodyRow, 1);

    // An empty layout that holds the place. The banners are destroyed and made again on changes,
    // and adding the new ones to this slot keeps them above the views without working out an index
    // in the column.
    m_bannerSlot = new QVBoxLayout;
    m_bannerSlot->setContentsMargins(0, 0, 0, 0);
    body->addLayout(m_bannerSlot);

    m_views = new ViewSwitch(column);
    body->addWidget(m_views, 1);
    m_list = new MessageList(LiveTime::of(scope), column);
    m_views->addView(m_list);
    QPointer<ChatPage> self(this);
    // Shared by the welcome view and the prompts page opened from it, so both start a conversation
    // from a prompt in the same way. No message is sent with it.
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
    m_views->addView(m_welcome);

    m_meterSlot = new QVBoxLayout;
    m_meterSlot->setContentsMargins(0, 0, 0, 0);
    body->addLayout(m_meterSlot);

    m_composer = new Composer(column);
    body->addWidget(m_composer);

    // The loop reads the state and sends through these hooks and has no link to the controller of
    // its own. Because each call asks controller() again, a loop that goes on after the controller
    // was rebuilt talks to the new one.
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
                            // A step of the loop changes no more than its banner, so the list and
                            // the composer are left alone.
                            if (self) self->renderBanners(self->controller().state());
                        },
                    .stopped =
                        [self] {
                            // A loop can end while another page covers this one; the toast is then
                            // left out.
                            if (self && self->isVisible())
                                showToast(self, L10nContext::l10n(self).loopStopped(), AppIcon::info);
                        },
                    .finished =
                        [self](int sent) {
                            if (self && self->isVisible())
                                showToast(self, L10nContext::l10n(self).loopFinished(sent), AppIcon::info);
                        }});

    // Coming back to the foreground resumes the link, since a suspended app may have lost its
    // connection meanwhile.
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive) detach(controller().resume(), QStringLiteral("chat resume"));
    });
    // A rebuilt controller (another vault view) is read again.
    connect(&m_scope.read(chatRebuildsProvider), &NotifierBase::changed, this, &ChatPage::render);
    // A page without an enclosing source has no such signal to follow; renderAppBar then runs only
    // as part of render.
    if (ChatSource* source = ChatSource::enclosing(this))
        connect(source, &ChatSource::listInSidebarChanged, this, &ChatPage::renderAppBar);
    // The touch look's route displays follow the route the user has seen.
    if (m_touch) connect(&m_scope.read(routeSeenProvider), &NotifierBase::changed, this, &ChatPage::render);
    // Fills the page from the state as it is now. The link is not opened here; that waits for the
    // first show.
    render();
}

ChatPage::~ChatPage() = default;

// Looked up on each call and not stored, because the source can give another controller after a
// rebuild. Code that waits keeps a QPointer to the one it started with.
DeviceController& ChatPage::controller() const {
    return ChatSource::of(this).read(m_scope);
}

// Opens the link the first time the page is shown. The flag is never reset, so hiding and showing
// the page again does not connect twice; later attempts come from the banners and from the app
// becoming active.
void ChatPage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (m_connectScheduled) return;
    m_connectScheduled = true;
    QPointer<ChatPage> self(this);
    // A zero timer puts the connection off until the event loop runs again, so state changes it
    // causes do not render the page in the middle of its show event.
    QTimer::singleShot(0, this, [self] {
        if (self) detach(self->controller().connect(), QStringLiteral("chat connect"));
    });
}

// The single way from state to screen. It can run for each streamed chunk, so the banners and the
// meter compare a key before they rebuild anything, and the tab order is put off and done once.
void ChatPage::render() {
    DeviceController& chat = controller();
    // Moves the changed signal to the controller now in use. Without the disconnect, an old
    // controller that is still alive would go on rendering this page, and without the comparison
    // each render would add one more connection.
    if (m_watched != &chat) {
        if (m_watched) disconnect(m_watched, nullptr, this, nullptr);
        m_watched = &chat;
        connect(&chat, &DeviceController::changed, this, &ChatPage::render);
    }
    const DeviceState& state = chat.state();
    renderAppBar();
    renderTitle(state);
    renderBanners(state);
    renderMessages(state);
    renderMeter(state);
    renderComposer(state);
    // Once per pass of the loop, however many changes came in it.
    if (!m_tabsQueued) {
        // Set before the timer starts and cleared by orderTabs, so ten renders in one pass of the
        // loop still queue a single run.
        m_tabsQueued = true;
        QTimer::singleShot(0, this, &ChatPage::orderTabs);
    }
}

void ChatPage::renderAppBar() {
    // The drawer and "New chat" reach the conversations only where no sidebar lists them.
    const bool listed = ChatSource::listInSidebarOf(this);
    m_newChat->setVisible(!listed);
    m_drawerButton->setVisible(!listed);
}

// Gives the title an action only while the link is up and no model switch is running. Otherwise
// the function stays empty, which keeps a second switch from being started through the title
// during the first.
void ChatPage::renderTitle(const DeviceState& state) {
    // The drawing flag can outlive the image model it was set for, so it counts only while the
    // host still reports one.
    const bool drawingShown = m_drawing && state.info && state.info->image.has_value();
    std::function<void()> open;
    if (state.status == LinkStatus::connected && !m_switchingTo) {
        QPointer<ChatPage> self(this);
        open = [self] {
            if (!self) return;
            // Read when the title is pressed, not when it is rendered. The link may be unset, and
            // calling an empty std::function would throw.
            const auto& link = self->m_scope.read(deviceScreenLinksProvider).modelMenu;
            if (link) link(self);
        };
    }
    m_title->setInputs(state, drawingShown, m_switchingTo, std::move(open));
    if (m_touch) {
        QPointer<ChatPage> self(this);
        m_title->setRoute(watchRoute(this, m_scope), [self] {
            if (self) openRouteDetails(self, self->m_scope);
        });
    }
}

// Static, with a guarded pointer in place of this: the page can be destroyed while the sheet is
// open or the model loads. Nothing happens before the host has sent its info.
QCoro::Task<> ChatPage::openModelMenu(QPointer<ChatPage> self) {
    if (!self) co_return;
    const DeviceState& state = self->controller().state();
    if (!state.info) co_return;
    // A copy, because the state can change while the sheet is open. The choice is then compared
    // with the same lists the user saw.
    const HostInfo info = *state.info;
    const bool drawing = self->m_drawing && info.image.has_value();
    const std::optional<ModelChoice> choice = co_await showModelSheet(self, modelMenuLists(info, drawing));
    if (!choice || !self) co_return;
    // Picking a model that is already in use only changes the mode. With a text model running and
    // an image model loaded, choosing the image model turns drawing on and choosing the text model
    // turns it off, and neither asks the host to switch.
    const bool currentImage = choice->image && info.image && info.image->id.value_or(QString()) == choice->option.id;
    const bool currentText = !choice->image && info.running && info.modelId.value_or(QString()) == choice->option.id;
    if (currentImage || currentText) {
        self->m_drawing = currentImage;
        if (currentImage) self->m_planning = false;
        self->render();
        co_return;
    }
    // Rendered before the wait so the title shows the target name at once. It must be cleared on
    // every path that still has a page, or the title would stay without its menu.
    self->m_switchingTo = choice->option.name;
    self->render();
    QPointer<DeviceController> chat(&self->controller());
    const std::optional<LinkProblem> problem = co_await chat->switchModel(choice->option.id, choice->image);
    if (!self) co_return;
    self->m_switchingTo.reset();
    // The mode follows the choice only after the host has switched. On a problem both flags stay
    // as they were, so the page keeps matching the model that still runs.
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

// Shows how much of the context is left, when there is a conversation with messages and
// showsContextLeft agrees. In the other cases the key stays empty, which removes a meter shown
// before.
void ChatPage::renderMeter(const DeviceState& state) {
    const Conversation* conversation = state.current ? state.conversation(*state.current) : nullptr;
    QString key;
    double left = 1;
    std::function<void()> compact;
    if (conversation && !conversation->messages.empty()) {
        // The estimate runs inside the callback, so m_contextEstimates counts real estimates and
        // not renders; m_usage decides when one is needed.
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
        // deleteLater waits for the event loop. Hidden first, the old meter is not seen together
        // with the new one until then.
        m_meter->hide();
        m_meter->deleteLater();
        m_meter = nullptr;
    }
    if (key.isEmpty()) return;
    m_meter = new ContextLeft(left, std::move(compact), this);
    m_meterSlot->addWidget(m_meter);
}

// Rebuilds the whole stack of banners when its key changes and leaves it alone otherwise, so a
// streamed answer does not replace a button the user is about to press. A new kind of banner needs
// its condition in the key as well, or it would not appear until something else changes.
void ChatPage::renderBanners(const DeviceState& state) {
    const Conversation* conversation = state.current ? state.conversation(*state.current) : nullptr;
    const std::optional<LinkProblem> problem = shownProblem(state);
    const AppLocalizations& l10n = L10nContext::l10n(this);
    // The two branches have different types, so the result is a temporary copy; binding it to a
    // const reference keeps it alive to the end of the method.
    const std::optional<LoopRecord>& loop = m_loop ? m_loop->record() : std::nullopt;
    // The loop is tied to one conversation. With another one open, or none, the text is empty and
    // no loop banner is added.
    const QString loopText = loop && state.current == loop->conversation ? loopBannerText(l10n, *loop) : QString();
    // A quiet page gives 0|0|-1|0| with nothing after the last bar; a temporary chat turns the
    // fourth field into 1. The loop text is put in last, so a percent sign inside it cannot be
    // taken for one of the places still to fill.
    const QString key = QStringLiteral("%1|%2|%3|%4|%5")
                            .arg(m_webBusy)
                            .arg(state.storageError)
                            .arg(problem ? static_cast<int>(*problem) : -1)
                            .arg(conversation && conversation->temporary)
                            .arg(loopText);
    if (key == m_bannerKey) {
        // The route can change while the key stays the same, so the row is brought up to date even
        // when nothing is rebuilt.
        if (m_routeRow) m_routeRow->render(watchRoute(this, m_scope));
        return;
    }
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
    // The touch look tells of a link problem with this row, at the top; the other look uses a
    // plain banner further down. The two conditions exclude each other, so one problem is not
    // shown twice.
    if (problem && m_touch) {
        RouteProblemRow::Actions actions{.retry =
                                             [self] {
                                                 if (self)
                                                     detach(self->controller().connect(),
                                                            QStringLiteral("route retry"));
                                             },
                                         .pairAgain =
                                             [self] {
                                                 if (self)
                                                     detach(self->controller().unpair(), QStringLiteral("pair again"));
                                             }};
        // The action is set only where the phone has a local engine. Elsewhere it stays empty.
        if (m_scope.read(phoneLocalAvailableProvider)) {
            // A page of the phone's own engine: no chat source of this chat around it.
            actions.openLocalModel = [self] {
                if (self && devicePageSections().localModelPage)
                    pushPage(self, devicePageSections().localModelPage(self->m_scope, self));
            };
        }
        m_routeRow = new RouteProblemRow(m_scope, *problem, std::move(actions), m_banners);
        m_routeRow->render(watchRoute(this, m_scope));
        column->addWidget(m_routeRow);
    }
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
    if (problem && !m_touch) {
        // A rejected link is answered by unpairing, because connecting again with the same pairing
        // would meet the same refusal. The other shown problems may pass, so their button just
        // connects again.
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
    if (m_webBusy) {
        column->addWidget(new StatusBanner(
            {.tone = BannerTone::progress, .text = l10n.webBusy(), .key = QStringLiteral("web-busy")}, m_banners));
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
    // With no banner added the container stays hidden and takes no room above the views.
    m_banners->setVisible(column->count() > 0);
    m_bannerSlot->addWidget(m_banners);
}

// Runs from the timer that render queues. It first gathers the Tab stops of each part and then
// links them, since setTabOrder rewires the very chain the first loop walks.
void ChatPage::orderTabs() {
    m_tabsQueued = false;
    // Parts made later (banners, rows of the view, the mini route) join the focus chain at its
    // end; Tab keeps to the page's order: app bar, banners, view, meter, composer. Each part's
    // own order stays.
    const std::array<QWidget*, 5> parts{m_appBar, m_banners, m_views, m_meter, m_composer};
    // One list for each entry of parts, by the same index, so the order of that array is the Tab
    // order of the page.
    std::array<QList<QWidget*>, 5> found;
    // The focus chain is a ring through the whole window, so the walk ends when it comes back to
    // the page, and widgets outside the page are passed over.
    for (QWidget* widget = nextInFocusChain(); widget && widget != this; widget = widget->nextInFocusChain()) {
        if (!(widget->focusPolicy() & Qt::TabFocus) || !isAncestorOf(widget)) continue;
        for (size_t i = 0; i < parts.size(); ++i) {
            // The banners and the meter can be null when there is nothing to show. A widget goes
            // to the first part that contains it, and the order within a part is the order in
            // which the chain met it.
            if (parts[i] && parts[i]->isAncestorOf(widget)) {
                if (!found[i].contains(widget)) found[i] << widget;
                break;
            }
        }
    }
    // The app bar in its own order: the drawer, the title's row then its mini route, "New chat".
    found[0].clear();
    QList<QWidget*> bar{m_drawerButton};
    bar << m_title->findChildren<QWidget*>() << m_newChat;
    for (QWidget* widget : bar) {
        if (widget->focusPolicy() & Qt::TabFocus) found[0] << widget;
    }
    // Carried over from one part to the next, so the parts are joined as well. With two stops in
    // the app bar and one in the composer, the calls link first to second and then second to
    // composer; empty parts simply drop out.
    QWidget* before = nullptr;
    for (const QList<QWidget*>& part : found) {
        for (QWidget* widget : part) {
            if (before) QWidget::setTabOrder(before, widget);
            before = widget;
        }
    }
}

// Chooses between the message list and the welcome view and gives inputs to the one on screen. A
// current id whose conversation is not found counts as no conversation.
void ChatPage::renderMessages(const DeviceState& state) {
    const Conversation* conversation = state.current ? state.conversation(*state.current) : nullptr;
    // The cast gives both branches one type, as the two view classes do not convert to each other.
    // The id goes along because different conversations share the same list widget.
    m_views->showView(conversation ? static_cast<QWidget*>(m_list) : m_welcome,
                      conversation ? conversation->id : QString());
    if (!conversation) m_welcome->setInputs(state, m_drawing && state.info && state.info->image.has_value());
    if (!conversation) return;
    QPointer<ChatPage> self(this);
    // Kept for the fork action, whose callback gets no id. The other callbacks take one as a
    // parameter, which hides this name inside them.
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

// Builds the composer's inputs from nothing on each render, out of the state and the page's flags,
// so no old value can linger. The callbacks look up the controller when they are called, not here.
void ChatPage::renderComposer(const DeviceState& state) {
    const Conversation* conversation = state.current ? state.conversation(*state.current) : nullptr;
    const bool connected = state.status == LinkStatus::connected;
    const bool canDraw = state.info && state.info->image.has_value();
    ComposerInputs inputs;
    inputs.canDraw = canDraw;
    // The flag alone is not enough: after a switch to a host without an image model it may still
    // be set, and the composer must not offer drawing then.
    inputs.drawing = m_drawing && canDraw;
    inputs.planning = m_planning;
    inputs.vision = state.info && state.info->vision;
    // A conversation blocks only its own composer, so one can write in another while an answer
    // streams. Gathering web sources blocks the page whichever conversation is open.
    inputs.busy = (conversation && state.sending.contains(conversation->id)) || m_webBusy;
    SlashContext context;
    context.allowFolders = !touchPlatform();
    context.connected = connected;
    context.hasMessages = conversation && !conversation->messages.empty();
    // hasMessages is tested first, so back() is not called on an empty list. Retry needs a last
    // message that is not the user's and nothing in progress.
    context.canRetry =
        context.hasMessages && conversation->messages.back().role != QStringLiteral("user") && !inputs.busy;
    context.inProject = conversation && conversation->group.has_value();
    context.offersMcp = ChatSource::mcpOf(this);
    // The host has to be reachable for its prompts; without a link the list stays empty, while the
    // skills are offered either way.
    if (connected) context.prompts = state.prompts;
    context.skills = state.availableSkills();
    inputs.commands = slashCommands(L10nContext::l10n(this), context);
    inputs.allowFolders = context.allowFolders;
    const bool local = ChatSource::isLocal(this);
    const bool terminalAvailable = local && m_scope.read(terminalAvailableProvider);
    if (conversation) {
        // The project's folders first; the conversation's own after, each once.
        QStringList projectFolders;
        if (const std::optional<ChatGroup> project = controller().projectOf(*conversation)) {
            projectFolders = project->folders;
        }
        // True marks a folder that comes from the project. With a and b in the project and b and c
        // in the conversation, the list is a and b marked true, then c marked false; b is not
        // repeated.
        for (const QString& folder : projectFolders) inputs.folders.push_back({folder, true});
        for (const QString& folder : conversation->folders) {
            if (!projectFolders.contains(folder)) inputs.folders.push_back({folder, false});
        }
        inputs.web = conversation->web;
    }
    // Filled only where the chat's source offers MCP. Servers turned off are left out, and without
    // a conversation the rest are listed as not chosen.
    if (ChatSource::mcpOf(this)) {
        std::vector<McpChoice> servers;
        for (const McpServer& server : state.mcpServers) {
            if (!server.enabled) continue;
            servers.push_back({server.id, server.name, conversation && conversation->mcp.contains(server.id)});
        }
        inputs.mcpServers = std::move(servers);
    }
    if (terminalAvailable) inputs.terminal = conversation && conversation->terminal;
    if (local) {
        const ToolApprovalMode mode = state.approvalModeOf(state.current);
        const bool terminalOn = terminalAvailable && conversation && conversation->terminal;
        const bool mcpChosen = conversation && !conversation->mcp.isEmpty();
        // The mode is passed on when the terminal or an MCP server could call tools, and also when
        // it is already auto_, so that setting stays in sight even before a tool is chosen.
        if (terminalOn || mcpChosen || mode == ToolApprovalMode::auto_) inputs.approvalMode = mode;
    }
    for (const Skill& skill : context.skills) {
        inputs.skills.emplace_back(skill, conversation && conversation->skills.contains(skill.key()));
    }
    QPointer<ChatPage> self(this);
    // Drawing and planning exclude each other, so turning one on turns the other off. Turning one
    // off leaves the other as it is. The render is needed because these are page flags, and the
    // controller sends no change for them.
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
        if (self) detach(toggleWeb(self), QStringLiteral("web"));
    };
    inputs.onToggleMcp = [self](const QString& id) {
        // The current conversation is read at the click, so the change goes to the one open then.
        // It may be empty, and toggleMcp receives it in that form.
        if (self) detach(self->controller().toggleMcp(self->controller().state().current, id), QStringLiteral("mcp"));
    };
    inputs.onToggleTerminal = [self] {
        if (self)
            detach(self->controller().toggleTerminal(self->controller().state().current), QStringLiteral("terminal"));
    };
    inputs.onApprovalMode = [self](ToolApprovalMode mode) {
        if (self)
            detach(self->controller().setApprovalMode(self->controller().state().current, mode),
                   QStringLiteral("approval mode"));
    };
    inputs.onRemoveFolder = [self](const QString& path) {
        if (!self) return;
        // Unlike the toggles, removing a folder needs a conversation to remove it from, so nothing
        // is done without one.
        const auto current = self->controller().state().current;
        if (current) detach(self->controller().removeFolder(*current, path), QStringLiteral("folder"));
    };
    inputs.onToggleSkill = [self](const Skill& skill) {
        if (self) self->toggleSkill(skill);
    };
    inputs.touch = isTouchPlatform(this);
    // Whether the model reads images is fixed at this render; a model change renders again and
    // replaces the callback.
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
        const auto& open = self->m_scope.read(deviceScreenLinksProvider).mcp;
        if (open) open(self);
    };
    // Takes a copy of onRefreshSkills, so that one must be assigned before this line; an empty
    // copy would throw when called. Prompts are fetched only when connected and not loaded yet,
    // while the skills are read again on each opening.
    inputs.onPaletteOpen = [self, connected, loaded = state.promptsLoaded, refresh = inputs.onRefreshSkills] {
        if (!self) return;
        if (connected && !loaded) detach(self->controller().loadPrompts(), QStringLiteral("prompts"));
        refresh();
    };
    m_composer->setInputs(std::move(inputs));
}

// Sends into the current conversation, or into a new one when there is none. Used by the composer
// and by commands that carry text. Planning holds for one message: it is read, then cleared before
// the sending starts, while drawing stays on until it is changed.
void ChatPage::sendMessage(QString text, QStringList images, std::vector<AttachedFile> files) {
    const bool planning = m_planning;
    m_planning = false;
    QPointer<ChatPage> self(this);
    const bool drawing = m_drawing && controller().state().info && controller().state().info->image;
    // The lambda captures nothing and gets everything as parameters. A coroutine keeps its
    // parameters in its own frame, but captures would live in the lambda object, which is gone
    // when sendMessage returns while the task still waits.
    auto run = [](QPointer<ChatPage> self, QString text, QStringList images, std::vector<AttachedFile> files,
                  bool planning, bool drawing) -> QCoro::Task<> {
        DeviceController& chat = self->controller();
        QPointer<DeviceController> guard(&chat);
        std::optional<QString> id = chat.state().current;
        // The id is settled here once. If the user opens another chat while the new conversation
        // is being made or the message is on its way, the message still goes to this one.
        if (!id) id = co_await chat.newConversation();
        // After the wait only the controller matters, so closing the page does not stop a message
        // that was already given.
        if (!guard) co_return;
        // Drawing uses a call of its own, with the text as the description of the picture.
        if (drawing) {
            co_await guard->generateImage(*id, text);
            co_return;
        }
        // Named, never a braced temporary inside co_await: GCC 12 destroys that twice.
        SendOptions options{.files = std::move(files),
                            .images = std::move(images),
                            .mode = planning ? std::optional<QString>(QStringLiteral("plan")) : std::nullopt};
        co_await guard->send(*id, text, std::move(options));
    };
    // Drawing wins when both flags are set, so the plan mode is dropped for a picture.
    detach(run(self, std::move(text), std::move(images), std::move(files), planning && !drawing, drawing),
           QStringLiteral("chat send"));
    // Only the cleared planning flag needs a render of its own; what the sending changes arrives
    // through the controller's signal.
    if (planning) render();
}

// A cancelled picker gives no path and ends it without a toast. The conversation is read after the
// picker closes, so the folder goes to the one open at that moment.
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
    // False when nothing was written, and then no toast claims an export.
    const bool saved = co_await saveConversationMarkdown(self, self->m_scope, *conversation);
    if (saved && self) showToast(self, L10nContext::l10n(self).exported(), AppIcon::checkCircle);
}

// The dialog starts from the open conversation's settings, or from those TuneSettings gives for
// none. A new conversation is made only after the user confirms, so cancelling leaves no empty
// chat behind.
QCoro::Task<> ChatPage::tuneChat(QPointer<ChatPage> self) {
    const DeviceState& state = self->controller().state();
    const TuneSettings current = TuneSettings::of(state.current ? state.conversation(*state.current) : nullptr);
    const std::optional<TuneSettings> chosen = co_await showTuneDialog(self, current);
    if (!chosen || !self) co_return;
    QPointer<DeviceController> chat(&self->controller());
    // Read again, because another conversation may have been opened while the dialog was up.
    std::optional<QString> id = chat->state().current;
    if (!id) id = co_await chat->newConversation();
    if (!chat) co_return;
    DeviceController::SamplingSettings settings{
        .temperature = chosen->temperature, .maxTokens = chosen->maxTokens, .thinking = chosen->thinking};
    co_await chat->setSettings(*id, std::move(settings));
}

// One command both starts and stops: text that parseLoop accepts starts a loop, and anything else
// stops the running one.
QCoro::Task<> ChatPage::startLoop(QPointer<ChatPage> self, QString argument) {
    const std::optional<LoopRequest> request = parseLoop(argument);
    if (!request) {
        // Without a request and without a loop there is nothing to stop, so the user is told what
        // the command needs.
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
    // Both are needed here: the loop belongs to the page, and its hooks reach the conversation
    // through the controller.
    if (!self || !chat) co_return;
    self->m_loop->start(*id, request->interval, request->message);
}

// Carries out a slash command. Each case returns, and there is no default, so a compiler that
// checks enum switches can point out an action added later. Cases that need an open conversation,
// a prompt or a skill do nothing without it.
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
            // Drawing has to go off as well, since sendMessage lets it win over planning. With
            // text the message is sent at once and uses the mode up; without text the mode waits
            // for the next message from the composer.
            m_planning = true;
            m_drawing = false;
            if (!argument.isEmpty()) {
                sendMessage(argument, {}, {});
            } else {
                render();
            }
            return;
        case SlashAction::retry:
            // Regenerates the last answer, so it needs a current conversation; with none the
            // command is ignored.
            if (chat.state().current) detach(chat.regenerate(*chat.state().current), QStringLiteral("regenerate"));
            return;
        case SlashAction::file:
            m_composer->attach();
            return;
        case SlashAction::model:
            // Goes through the screen links, as the title does, and not straight to openModelMenu.
            // An unset link makes the command do nothing.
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
        case SlashAction::system:
            detach(editSystem(this, argument), QStringLiteral("system prompt"));
            return;
        case SlashAction::fork:
            if (const Conversation* open = current()) {
                // Keeping as many messages as there are copies the whole conversation. The action
                // on a message passes a smaller or equal count of its own.
                detach(fork(this, open->id, int(open->messages.size())), QStringLiteral("fork"));
            }
            return;
        case SlashAction::prompts:
            openPrompts();
            return;
        case SlashAction::folder:
            detach(addFolder(this), QStringLiteral("add folder"));
            return;
        case SlashAction::project:
            if (const Conversation* open = current()) {
                const std::optional<ChatGroup> project = chat.projectOf(*open);
                const auto& dialog = m_scope.read(deviceScreenLinksProvider).projectDialog;
                // Opens only for a conversation that belongs to a project and when the dialog link
                // is set.
                if (project && dialog) detach(dialog(this, m_scope, chat, *project), QStringLiteral("project"));
            }
            return;
        case SlashAction::skills:
            openSkillsPage(this, m_scope);
            return;
        case SlashAction::mcp:
            if (const auto& open = m_scope.read(deviceScreenLinksProvider).mcp) open(this);
            return;
        case SlashAction::memory:
            openMemoryPage(this, m_scope);
            return;
        case SlashAction::remember:
            // Without text there is nothing to add, so the memory page opens instead.
            if (argument.isEmpty()) {
                openMemoryPage(this, m_scope);
            } else {
                detach(remember(this, argument), QStringLiteral("remember"));
            }
            return;
        case SlashAction::compact:
            if (const Conversation* open = current()) {
                // An empty argument becomes no focus at all, not a focus with empty text.
                detach(compactNow(this, open->id, argument.isEmpty() ? std::nullopt : std::optional<QString>(argument)),
                       QStringLiteral("compact"));
            }
            return;
        case SlashAction::skill:
            if (command.skill) detach(useSkill(this, *command.skill, argument), QStringLiteral("skill"));
            return;
        case SlashAction::web:
            detach(askWithWeb(this, QStringLiteral("web"), argument), QStringLiteral("web"));
            return;
        case SlashAction::search:
            detach(askWithWeb(this, QStringLiteral("search"), argument), QStringLiteral("search"));
            return;
        case SlashAction::research:
            detach(askWithWeb(this, QStringLiteral("research"), argument), QStringLiteral("research"));
            return;
        case SlashAction::prompt:
            if (command.prompt) detach(startWith(this, *command.prompt, argument), QStringLiteral("prompt"));
            return;
    }
}

// The pointer leads into the controller's state, which can change during a wait. The callers of
// this method read what they need from it before they wait.
const Conversation* ChatPage::current() const {
    const DeviceState& state = controller().state();
    return state.current ? state.conversation(*state.current) : nullptr;
}

// True means that web access is on and the page still exists, so callers may go on using it. The
// question is asked only while access is off; once granted, later calls return at once.
QCoro::Task<bool> ChatPage::ensureWeb(QPointer<ChatPage> self) {
    if (self->controller().state().webAccess) co_return true;
    const AppLocalizations& l10n = L10nContext::l10n(self);
    // Named, never a braced temporary inside co_await: GCC 12 destroys that twice.
    ConfirmSpec consent{.title = l10n.webConsentTitle(),
                        .body = l10n.webConsentBody(),
                        .confirmLabel = l10n.turnOnButton(),
                        .cancelLabel = l10n.cancelButton(),
                        .icon = AppIcon::globe,
                        .confirmKey = QStringLiteral("web-consent-on"),
                        .cancelKey = QStringLiteral("web-consent-cancel")};
    const bool confirmed = co_await confirmAction(self, std::move(consent));
    // A declined question and a page closed during it both end as not allowed, and the setting is
    // not touched.
    if (!confirmed || !self) co_return false;
    co_await self->controller().setWebAccess(true);
    // Storing the setting is a wait too, so the page is checked once more before the caller is
    // told to go on.
    co_return bool(self);
}

// Consent is asked only on the way to turning web on; turning it off needs none. With no
// conversation open the toggle counts as turning on.
QCoro::Task<> ChatPage::toggleWeb(QPointer<ChatPage> self) {
    const Conversation* open = self->current();
    if (!(open && open->web)) {
        const bool allowed = co_await ensureWeb(self);
        if (!allowed || !self) co_return;
    }
    QPointer<DeviceController> chat(&self->controller());
    co_await chat->toggleWeb(chat->state().current);
}

// Gathers sources from the web and then sends the question with them. The kind web needs an
// address at the start of the argument, while search and research need only a question. The kind
// is also used as the mode of the message.
QCoro::Task<> ChatPage::askWithWeb(QPointer<ChatPage> self, QString kind, QString argument) {
    const bool allowed = co_await ensureWeb(self);
    if (!allowed || !self) co_return;
    const AppLocalizations& l10n = L10nContext::l10n(self);
    const QString trimmed = argument.trimmed();
    QString question = trimmed;
    std::optional<QString> url;
    if (kind == QLatin1String("web")) {
        // The first group takes the address up to the first space, the second the rest, over
        // several lines if need be. An address followed by "what changed" gives that question; an
        // address alone leaves the second group empty, and the standard request for a summary
        // takes its place.
        static const QRegularExpression address(QStringLiteral("^(https?://\\S+)\\s*([\\s\\S]*)$"));
        const QRegularExpressionMatch match = address.match(trimmed);
        if (!match.hasMatch()) {
            showToast(self, l10n.webNeedsUrl(), AppIcon::info);
            co_return;
        }
        url = match.captured(1);
        question = match.captured(2).trimmed();
        if (question.isEmpty()) question = l10n.webSummarize();
    } else if (trimmed.isEmpty()) {
        showToast(self, l10n.webNeedsQuestion(), AppIcon::info);
        co_return;
    }
    // Blocks the composer and brings up the progress banner for the time of the search. The flag
    // is the page's own, so it must be followed by a render both here and when it is cleared.
    self->m_webBusy = true;
    self->render();
    QPointer<DeviceController> chat(&self->controller());
    std::vector<WebSource> sources;
    std::optional<QString> failure;
    try {
        sources = co_await chat->gatherSources(kind, question, url);
    } catch (const std::exception& error) {
        // Only noted here, since a coroutine cannot co_await inside a catch block and the cleanup
        // below is the same for success and failure.
        failure = errorText(error);
    }
    // Nothing is sent when the page was closed during the search, even if the controller is still
    // there.
    if (!self) co_return;
    // Cleared before the result is looked at, so the early returns below cannot leave the composer
    // blocked.
    self->m_webBusy = false;
    self->render();
    if (failure) {
        showToast(self, L10nContext::l10n(self).webFailed(*failure), AppIcon::error);
        co_return;
    }
    // A search without results ends here, and the question is not sent without sources.
    if (sources.empty()) {
        showToast(self, L10nContext::l10n(self).webNoResults(), AppIcon::info);
        co_return;
    }
    if (!chat) co_return;
    // Only now is a missing conversation made, so a failed or empty search leaves no empty chat in
    // the list.
    std::optional<QString> id = chat->state().current;
    if (!id) id = co_await chat->newConversation();
    if (!chat) co_return;
    SendOptions options{.mode = kind, .sources = std::move(sources)};
    co_await chat->send(*id, question, std::move(options));
}

// Edits the system prompt of the open conversation. Text given with the command fills the field in
// place of the stored prompt, but nothing is stored until the user confirms.
QCoro::Task<> ChatPage::editSystem(QPointer<ChatPage> self, QString argument) {
    const AppLocalizations& l10n = L10nContext::l10n(self);
    const Conversation* open = self->current();
    const QString initial = !argument.isEmpty() ? argument : open ? open->system.value_or(QString()) : QString();
    AskTextSpec spec{.title = l10n.systemPromptLabel(),
                     .confirmLabel = l10n.save(),
                     .cancelLabel = l10n.cancelButton(),
                     .icon = AppIcon::settings,
                     .initial = initial,
                     .hint = l10n.systemPromptHint(),
                     .helper = l10n.systemPromptHelp(),
                     .maxLines = 8,
                     .allowEmpty = true,
                     .key = QStringLiteral("system-prompt")};
    const std::optional<QString> text = co_await askText(self, std::move(spec));
    if (!text || !self) co_return;
    // The state as it is when the dialog closes.
    QPointer<DeviceController> chat(&self->controller());
    // An open conversation takes the text even when it is empty, which the dialog allows. Without
    // one, a new conversation is made only for text that is more than blanks.
    if (const std::optional<QString> id = chat->state().current) {
        co_await chat->setSystem(*id, *text);
    } else if (!text->trimmed().isEmpty()) {
        NewConversation options{.system = *text};
        co_await chat->newConversation(std::move(options));
    }
    if (self) showToast(self, L10nContext::l10n(self).systemPromptSaved(), AppIcon::checkCircle);
}

// The addMemory result picks the message: false is reported to the user as a full memory.
QCoro::Task<> ChatPage::remember(QPointer<ChatPage> self, QString text) {
    const bool added = co_await self->controller().addMemory(text);
    if (!self) co_return;
    const AppLocalizations& l10n = L10nContext::l10n(self);
    if (added) {
        showToast(self, l10n.memoryAdded(), AppIcon::memory);
    } else {
        showToast(self, l10n.memoryFull(), AppIcon::info);
    }
}

// The command's way to compact, with a toast for each outcome. The meter's button calls the
// controller directly and shows none.
QCoro::Task<> ChatPage::compactNow(QPointer<ChatPage> self, QString id, std::optional<QString> focus) {
    const CompactOutcome outcome = co_await self->controller().compact(id, focus);
    if (!self) co_return;
    const AppLocalizations& l10n = L10nContext::l10n(self);
    switch (outcome) {
        case CompactOutcome::done:
            showToast(self, l10n.compactDone(), AppIcon::compress);
            break;
        case CompactOutcome::tooShort:
            showToast(self, l10n.compactTooShort(), AppIcon::info);
            break;
        case CompactOutcome::busy:
            showToast(self, l10n.compactBusy(), AppIcon::info);
            break;
        case CompactOutcome::failed:
            showToast(self, l10n.compactFailed(), AppIcon::info);
            break;
    }
}

// Adds a toast to the controller's fork, which the action on a message does not show. Without a
// new id nothing is said.
QCoro::Task<> ChatPage::fork(QPointer<ChatPage> self, QString id, int keep) {
    const std::optional<QString> forked = co_await self->controller().forkConversation(id, keep);
    if (forked && self) showToast(self, L10nContext::l10n(self).forkedToast(), AppIcon::fork);
}

// Starts a conversation from a prompt. Without an argument it just stays open for the user to
// write in; with one, the text is sent as the first message.
QCoro::Task<> ChatPage::startWith(QPointer<ChatPage> self, SharedPrompt prompt, QString argument) {
    QPointer<DeviceController> chat(&self->controller());
    // The new conversation becomes the current one, which the message then goes to.
    NewConversation options{.prompt = prompt};
    co_await chat->newConversation(std::move(options));
    // The controller is checked along with the page, because the conversation just made lives in
    // it and sendMessage would otherwise write somewhere else.
    if (!self || !chat || argument.isEmpty()) co_return;
    self->sendMessage(argument, {}, {});
}

// Makes sure the skill is on and then sends the text, if there is any. The order matters: sent
// first, the message would go out without the skill.
QCoro::Task<> ChatPage::useSkill(QPointer<ChatPage> self, Skill skill, QString argument) {
    const Conversation* open = self->current();
    // The controller offers only a toggle, so calling it for a skill already in use would turn it
    // off. With no conversation open the skill counts as not in use.
    if (!(open && open->skills.contains(skill.key()))) {
        QPointer<DeviceController> chat(&self->controller());
        co_await chat->toggleSkill(chat->state().current, skill.key());
        if (!self) co_return;
        showToast(self, L10nContext::l10n(self).skillApplied(skill.name), AppIcon::book);
    }
    if (!argument.isEmpty()) self->sendMessage(argument, {}, {});
}

// The composer's switch for a skill, which turns it off as well as on, unlike useSkill.
void ChatPage::toggleSkill(const Skill& skill) {
    const Conversation* open = current();
    // Read before the toggle, which reverses it. The toast is meant for turning a skill on, so it
    // is left out when the skill was held.
    const bool held = open && open->skills.contains(skill.key());
    QPointer<ChatPage> self(this);
    // As in sendMessage, parameters take the place of captures so that they last as long as the
    // task.
    auto run = [](QPointer<ChatPage> self, Skill skill, bool held) -> QCoro::Task<> {
        QPointer<DeviceController> chat(&self->controller());
        co_await chat->toggleSkill(chat->state().current, skill.key());
        if (!held && self) showToast(self, L10nContext::l10n(self).skillApplied(skill.name), AppIcon::book);
    };
    detach(run(self, skill, held), QStringLiteral("skill"));
}

// Serves the prompts command. The chosen prompt arrives later from the other page, hence the
// guarded pointer, and with an empty argument startWith opens the conversation without sending a
// message.
void ChatPage::openPrompts() {
    QPointer<ChatPage> self(this);
    openPromptsPage(this, m_scope, [self](const SharedPrompt& prompt) {
        if (self) detach(startWith(self, prompt, QString()), QStringLiteral("prompt"));
    });
}

}  // namespace vorblen
