/*
 * Draws a side pane with web page tabs: a header, a row with history buttons and an address field,
 * message lines, and the active tab's page below them. The state belongs to the
 * SidePaneController; render() redraws from it after each change signal, while the buttons and the
 * field call the controller or the tab's engine. placeBody() swaps the body between a new-tab page
 * and a _BrowserView when the tab or its engine changes. A _BrowserView borrows the engine's
 * widget, gives it back on destruction, and tells the engine when a dialog covers the page.
 */
#include "app/features/host/browser_pane.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QCoroTask>
#include <QEvent>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include "app/core/app_scope.h"
#include "app/core/async/detach.h"
#include "app/features/host/pane_header.h"
#include "app/host/terminal/side_pane_controller.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/app_theme.h"
#include "app/ui/spinner.h"

namespace vorblen {

namespace {

// Takes the page's title, else the host of its address, else the text for a new tab. A title that
// only repeats the address counts as none: if the address is a scheme, a host and /a, both the
// full address and host/a as titles give just the host.
QString browserTabLabel(const AppLocalizations& l10n, const BrowserTab& tab) {
    const QString title = tab.title.trimmed();
    // Without a title of its own, the engine names the page by its address without the scheme.
    const bool standIn = title == tab.url || title == tab.url.section(QStringLiteral("://"), 1);
    if (!title.isEmpty() && !standIn) return title;
    if (!tab.url.isEmpty()) {
        const QString host = QUrl(tab.url).host();
        // An address such as about:blank has no host, so it is shown whole.
        return host.isEmpty() ? tab.url : host;
    }
    return l10n.browserNewTab();
}

QLabel* centredText(QWidget* parent, const QString& text, const TextStyle& style, const QColor& color,
                    const QString& key) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(key);
    // Wrapping keeps long translations within the width that newTabPage() allows.
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignHCenter);
    label->setFont(appThemeOf(parent).fontFor(style));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
    return label;
}

// Someone typing in another field keeps the focus when the address field appears; Qt hands a new
// window's focus to its first control, and a button holding it is no reason to stay.
bool typingElsewhere(const QWidget* widget) {
    // A read-only field takes no typing, so focus in one does not count. The address field is a
    // QLineEdit as well: if it already has the focus, the answer is true and askFocus() leaves it
    // alone.
    if (!widget) return false;
    if (const auto* line = qobject_cast<const QLineEdit*>(widget)) return !line->isReadOnly();
    if (const auto* text = qobject_cast<const QTextEdit*>(widget)) return !text->isReadOnly();
    // QPlainTextEdit does not derive from QTextEdit, so the cast above does not cover it.
    if (const auto* plain = qobject_cast<const QPlainTextEdit*>(widget)) return !plain->isReadOnly();
    // A spin box takes the focus itself on behalf of the line edit inside it, so it needs a test
    // of its own.
    return qobject_cast<const QAbstractSpinBox*>(widget) != nullptr;
}

// The address field: a rounded fill and no outline.
class AddressField final : public QLineEdit {
public:
    using QLineEdit::QLineEdit;

protected:
    // The fill is painted first, and the base class then draws text, selection and cursor over it.
    void paintEvent(QPaintEvent* event) override {
        {
            // The inner block ends this painter before QLineEdit::paintEvent() opens its own,
            // because a widget can have only one active painter at a time.
            const AppTheme& theme = appThemeOf(this);
            QPainter painter(this);
            painter.setRenderHint(QPainter::Antialiasing);
            QColor fill =
                theme.scheme.surfaceContainerHighest.isValid() ? theme.scheme.surfaceContainerHighest : theme.surface;
            // Halves the colour's own alpha: 1.0 becomes 0.5 and 0.6 becomes 0.3. The plain
            // surface used as a fallback keeps its full strength.
            if (theme.scheme.surfaceContainerHighest.isValid()) fill.setAlphaF(fill.alphaF() * 0.5);
            painter.setPen(Qt::NoPen);
            painter.setBrush(fill);
            painter.drawRoundedRect(QRectF(rect()), 10, 10);
        }
        QLineEdit::paintEvent(event);
    }
};

// The navigation icons, faded while they can do nothing.
QIcon navigationIcon(const QWidget* parent, AppIcon icon) {
    const AppTheme& theme = appThemeOf(parent);
    QColor faded = theme.colors.muted;
    faded.setAlphaF(faded.alphaF() * 0.38);
    QIcon out(appIcon(icon, theme.colors.muted, 18, parent->devicePixelRatioF()));
    // QIcon picks this pixmap by itself while the button is disabled, so render() need only call
    // setEnabled().
    out.addPixmap(appIcon(icon, faded, 18, parent->devicePixelRatioF()), QIcon::Disabled);
    return out;
}

// A dialog's barrier over the window covers every page under it.
const QString kBarrierName = QStringLiteral("dialog-barrier");

}  // namespace

// ---- _BrowserView ----

_BrowserView::_BrowserView(std::shared_ptr<BrowserEngine> engine, QWidget* parent)
    : QWidget(parent), m_engine(engine), m_view(engine->view()) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    if (m_view) {
        // As a child, the engine's widget would be deleted together with this one, which is why
        // the destructor has to hand it back.
        m_view->setParent(this);
        layout->addWidget(m_view);
        // Starts hidden. follow() asks the engine to show the page once this widget is on screen
        // and no dialog covers it.
        m_view->hide();
    }
    // Dialogs come and go anywhere in the window; their barriers say when.
    qApp->installEventFilter(this);
}

_BrowserView::~_BrowserView() {
    qApp->removeEventFilter(this);
    // The view is the engine's: it leaves with this widget, hidden, and is not deleted.
    if (m_view) {
        m_view->hide();
        // Must be done here, because the QWidget destructor that runs next deletes the children
        // still attached.
        m_view->setParent(nullptr);
    }
}

QWidget* _BrowserView::keyTarget() const {
    // When the view has a focus proxy, the proxy is the widget that takes the keys, so render()
    // puts that one into the tab order. The result is null once the engine's widget is gone.
    if (!m_view) return nullptr;
    return m_view->focusProxy() ? m_view->focusProxy() : m_view.data();
}

bool _BrowserView::uncovered() const {
    QWidget* top = window();
    for (QWidget* barrier : top->findChildren<QWidget*>(kBarrierName)) {
        // A barrier that contains this widget belongs to a dialog in which the page itself sits,
        // so it does not cover the page. One other visible barrier in the window is enough for the
        // answer no.
        if (barrier->isVisible() && !barrier->isAncestorOf(this)) return false;
    }
    return true;
}

bool _BrowserView::eventFilter(QObject* watched, QEvent* event) {
    // Installed on the application, this sees the events of all its objects, so the cheap test of
    // the type comes first and the name is compared only for the few that pass. The events are
    // watched and not consumed, hence the false at the end.
    const QEvent::Type type = event->type();
    if ((type == QEvent::Show || type == QEvent::Hide || type == QEvent::DeferredDelete) && watched->isWidgetType() &&
        watched->objectName() == kBarrierName) {
        // On DeferredDelete the barrier still exists while the filter runs, so the answer is
        // worked out later in follow() and not here.
        follow();
    }
    return false;
}

void _BrowserView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The page starts hidden, so it has to be asked for on showing even if no dialog ever comes or
    // goes.
    follow();
}

// Once the current frame is drawn, and only when the answer changed.
void _BrowserView::follow() {
    // Folds a burst of events into one check: if a barrier is hidden and another shown before the
    // timer fires, the window is searched once, in its final state.
    if (m_pending) return;
    m_pending = true;
    // Giving this as the timer's context drops the check if the widget is deleted before it runs.
    QTimer::singleShot(0, this, [this] {
        m_pending = false;
        const bool visible = uncovered();
        if (m_given == visible) return;
        m_given = visible;
        const std::shared_ptr<BrowserEngine> engine = m_engine.lock();
        // By now the engine may have gone, its widget may have been destroyed, or another
        // _BrowserView may have taken that widget as its own child. In each case this one no
        // longer has a page to show or hide.
        if (!engine || !m_view || m_view->parentWidget() != this) return;
        detach(engine->setVisible(visible), QStringLiteral("showing a web page"));
    });
}

// ---- BrowserPane ----

BrowserPane::BrowserPane(AppScope& scope, QWidget* parent)
    : QWidget(parent), m_controller(&scope.read(sidePaneProvider)) {
    // Builds the fixed parts once; render() later changes only what they show. The order in
    // m_column matters: header, navigation row, runtime notice, error line, divider, and last a
    // stretch that placeBody() exchanges for the body.
    setObjectName(QStringLiteral("browser-pane"));
    const AppLocalizations& l10n = L10nContext::l10n(parent ? parent : this);
    const AppTheme& theme = appThemeOf(parent ? parent : this);
    m_column = new QVBoxLayout(this);
    m_column->setContentsMargins(0, 0, 0, 0);
    m_column->setSpacing(0);
    m_header = new PaneHeader(l10n.browserTitle(), this);
    m_header->setAdd(l10n.browserNewTab(), [this] { m_controller->newBrowserTab(); });
    m_close = paneIconButton(m_header, AppIcon::close, 18, l10n.paneClose(), QStringLiteral("pane-close"));
    connect(m_close, &QToolButton::clicked, this, [this] { m_controller->close(); });
    m_header->addAction(m_close);
    m_column->addWidget(m_header);

    m_nav = new QWidget(this);
    auto* row = new QHBoxLayout(m_nav);
    row->setContentsMargins(6, 6, 10, 6);
    row->setSpacing(0);
    m_back = paneIconButton(m_nav, AppIcon::arrowBack, 18, l10n.browserBack(), QStringLiteral("browser-back"));
    m_forward =
        paneIconButton(m_nav, AppIcon::arrowForward, 18, l10n.browserForward(), QStringLiteral("browser-forward"));
    m_reload = paneIconButton(m_nav, AppIcon::refresh, 18, l10n.browserReload(), QStringLiteral("browser-reload"));
    // These replace the icons set by paneIconButton() with ones that fade while the button is
    // disabled.
    m_back->setIcon(navigationIcon(m_nav, AppIcon::arrowBack));
    m_forward->setIcon(navigationIcon(m_nav, AppIcon::arrowForward));
    m_reload->setIcon(navigationIcon(m_nav, AppIcon::refresh));
    // While a page loads the reload button shows the progress circle in place of its arrow.
    m_spinner = new Spinner(m_reload, 16, 1.8);
    m_spinner->setObjectName(QStringLiteral("browser-loading"));
    m_spinner->hide();
    // The tab is looked up at the click, not when the signal is connected, so one handler serves
    // whichever tab is active. The member pointer lets back, forward and reload share the same
    // checks; a tab without an engine has no history to move in.
    const auto engineCall = [this](QCoro::Task<> (BrowserEngine::*call)()) {
        const std::shared_ptr<BrowserTab> tab = m_controller->state().activeBrowserTab();
        if (!tab || !tab->engine) return;
        detach(((*tab->engine).*call)(), QStringLiteral("moving in a web page's history"));
    };
    connect(m_back, &QToolButton::clicked, this, [engineCall] { engineCall(&BrowserEngine::back); });
    connect(m_forward, &QToolButton::clicked, this, [engineCall] { engineCall(&BrowserEngine::forward); });
    connect(m_reload, &QToolButton::clicked, this, [engineCall] { engineCall(&BrowserEngine::reload); });
    row->addWidget(m_back);
    row->addWidget(m_forward);
    row->addWidget(m_reload);
    row->addSpacing(4);
    m_address = new AddressField(m_nav);
    m_address->setObjectName(QStringLiteral("browser-address"));
    m_address->setAccessibleName(l10n.browserAddress());
    m_address->setPlaceholderText(l10n.browserAddress());
    m_address->setFrame(false);
    m_address->setTextMargins(12, 8, 12, 8);
    m_address->setInputMethodHints(Qt::ImhUrlCharactersOnly | Qt::ImhNoAutoUppercase);
    m_address->setFont(theme.fontFor(theme.text.bodyMedium));
    {
        QPalette palette = m_address->palette();
        // With an opaque base the line edit would paint over the rounded fill that AddressField
        // draws beneath it.
        palette.setColor(QPalette::Base, Qt::transparent);
        palette.setColor(QPalette::Text, theme.onSurface);
        m_address->setPalette(palette);
    }
    connect(m_address, &QLineEdit::returnPressed, this, &BrowserPane::go);
    row->addWidget(m_address, 1);
    m_column->addWidget(m_nav);

    m_runtime = new QWidget(this);
    auto* runtimeRow = new QHBoxLayout(m_runtime);
    runtimeRow->setContentsMargins(16, 0, 10, 6);
    auto* runtime = new QLabel(l10n.browserNeedsRuntimeP(), m_runtime);
    runtime->setObjectName(QStringLiteral("browser-runtime"));
    runtime->setWordWrap(true);
    runtime->setFont(theme.fontFor(theme.text.bodySmall));
    QPalette palette = runtime->palette();
    palette.setColor(QPalette::WindowText, theme.error);
    runtime->setPalette(palette);
    runtimeRow->addWidget(runtime, 1);
    m_column->addWidget(m_runtime);

    m_error = new QLabel(this);
    m_error->setObjectName(QStringLiteral("browser-error"));
    m_error->setWordWrap(true);
    m_error->setFont(theme.fontFor(theme.text.bodySmall));
    m_error->setPalette(palette);
    // The bottom margin of 6 is counted in the height limit below: a line spacing of 16 gives 16 *
    // 2 + 6 = 38.
    m_error->setContentsMargins(16, 0, 16, 6);
    // At most two lines.
    m_error->setMaximumHeight(QFontMetrics(m_error->font()).lineSpacing() * 2 + 6);
    m_column->addWidget(m_error);

    m_divider = new QWidget(this);
    m_divider->setFixedHeight(1);
    m_divider->setAutoFillBackground(true);
    QPalette line = m_divider->palette();
    line.setColor(QPalette::Window, theme.divider);
    m_divider->setPalette(line);
    m_column->addWidget(m_divider);
    m_column->addStretch(1);

    // The signal comes only with the next change, so the first drawing is done by hand, after all
    // the widgets that render() touches have been made.
    connect(m_controller, &NotifierBase::changed, this, &BrowserPane::render);
    render();
}

// The new-tab page: centred texts at most 360 wide.
static QWidget* newTabPage(QWidget* parent, int id) {
    const AppLocalizations& l10n = L10nContext::l10n(parent);
    const AppTheme& theme = appThemeOf(parent);
    auto* holder = new QWidget(parent);
    holder->setObjectName(QStringLiteral("new-tab-") + QString::number(id));
    auto* middle = new QHBoxLayout(holder);
    middle->setContentsMargins(0, 0, 0, 0);
    auto* page = new QWidget(holder);
    page->setObjectName(QStringLiteral("new-tab"));
    auto* centre = new QVBoxLayout(page);
    centre->setContentsMargins(32, 32, 32, 32);
    centre->setSpacing(0);
    // This stretch and the one after the texts share the spare height equally, which centres the
    // texts from top to bottom.
    centre->addStretch(1);
    auto* globe = new QLabel(page);
    globe->setAlignment(Qt::AlignHCenter);
    globe->setPixmap(appIcon(AppIcon::globe, theme.colors.muted, 36, parent->devicePixelRatioF()));
    centre->addWidget(globe);
    centre->addSpacing(12);
    centre->addWidget(centredText(page, l10n.browserEmptyTitle(), theme.text.titleSmall, theme.onSurface,
                                  QStringLiteral("browser-empty-title")));
    centre->addSpacing(6);
    centre->addWidget(centredText(page, l10n.browserEmptyBodyP(), theme.text.bodySmall, theme.colors.muted,
                                  QStringLiteral("browser-empty-body")));
    centre->addStretch(1);
    // 360 for the texts plus the side margins of 32 + 32 = 64, so 424 in all.
    page->setMaximumWidth(360 + 64);
    page->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    middle->addWidget(page, 1);
    return holder;
}

void BrowserPane::placeBody(const std::shared_ptr<BrowserTab>& tab) {
    const std::optional<int> id = tab ? std::optional<int>(tab->id) : std::nullopt;
    BrowserEngine* engine = tab ? tab->engine.get() : nullptr;
    // Renders for a new title or a loading change end here and leave the page where it is. The
    // engine is compared as well as the tab, because a new tab keeps its id when it gets an engine
    // and must then change from the new-tab page to a web view.
    if (id == m_bodyTab && engine == m_bodyEngine && (m_newTab || m_view || !tab)) return;
    m_bodyTab = id;
    m_bodyEngine = engine;
    // Gone at once, so the old view is given back before the next one is placed.
    delete m_newTab;
    m_newTab = nullptr;
    // Deleting a widget also takes its item out of m_column, so only a stretch has to be removed
    // by hand below.
    delete m_view;
    m_view = nullptr;
    // The stretch at the end stands in for the body while there is none.
    if (QLayoutItem* last = m_column->itemAt(m_column->count() - 1); last && last->spacerItem()) {
        // If a body was just deleted, the last item is the divider and not a spacer, and it has to
        // stay.
        delete m_column->takeAt(m_column->count() - 1);
    }
    if (!tab) {
        // Without a body, the stretch takes the spare height and holds the rows above it at the
        // top.
        m_column->addStretch(1);
        return;
    }
    if (tab->engine) {
        m_view = new _BrowserView(tab->engine, this);
        m_view->setObjectName(QStringLiteral("browser-") + QString::number(tab->id));
        m_column->addWidget(m_view, 1);
    } else {
        m_newTab = newTabPage(this, tab->id);
        m_column->addWidget(m_newTab, 1);
    }
}

void BrowserPane::render() {
    const SidePaneState& state = m_controller->state();
    const AppLocalizations& l10n = L10nContext::l10n(this);
    const std::shared_ptr<BrowserTab> active = state.activeBrowserTab();
    QList<PaneTab::Spec> tabs;
    for (qsizetype i = 0; i < state.browserTabs.size(); ++i) {
        const std::shared_ptr<BrowserTab>& tab = state.browserTabs[i];
        PaneTab::Spec spec;
        spec.key = QStringLiteral("browser-tab-") + QString::number(tab->id);
        spec.label = browserTabLabel(l10n, *tab);
        spec.icon = AppIcon::globe;
        spec.active = tab == active;
        // The index is good for this set of tabs: a change in the controller calls render() again,
        // which gives the header new ones.
        const int index = static_cast<int>(i);
        spec.onSelect = [this, index] { m_controller->selectBrowserTab(index); };
        // Held weakly, so that the header's callback does not keep a closed tab alive. If the tab
        // has already gone, the click does nothing.
        const std::weak_ptr<BrowserTab> weak = tab;
        spec.onClose = [this, weak] {
            if (const std::shared_ptr<BrowserTab> closing = weak.lock()) m_controller->closeBrowserTab(closing);
        };
        tabs.append(spec);
    }
    m_header->setTabs(tabs);

    // The field follows the tab: another tab, or a new address in this one, replaces what was typed.
    if (active && (m_shownTab != active->id || m_shownAddress != active->url)) {
        // The comparison is with what was last shown and not with the field's text, so half-typed
        // input survives renders caused by a title or loading change. The id is kept too, because
        // two tabs can have the same address.
        m_shownTab = active->id;
        m_shownAddress = active->url;
        m_address->setText(active->url);
        // Shows a long address from its beginning, where the host is, rather than from its end.
        m_address->setCursorPosition(0);
        // The mark belonged to the typed text that has just been replaced.
        m_invalid = false;
    }
    m_nav->setVisible(active != nullptr);
    m_back->setEnabled(active && active->engine && active->canGoBack);
    m_forward->setEnabled(active && active->engine && active->canGoForward);
    m_reload->setEnabled(active && active->engine);
    const bool loading = active && active->engine && active->loading;
    m_spinner->setVisible(loading);
    m_reload->setIcon(loading ? QIcon() : navigationIcon(m_nav, AppIcon::refresh));
    // Centres the circle of 16 in the button: on one 32 wide it starts at (32 - 16) / 2 = 8.
    if (loading) m_spinner->move((m_reload->width() - 16) / 2, (m_reload->height() - 16) / 2);
    m_runtime->setVisible(active && active->webEngineMissing);

    QString error;
    // The complaint about the typed address goes before the page's own error, since one line
    // serves both.
    if (m_invalid) {
        error = l10n.browserInvalid();
    } else if (active && active->error && !active->error->isEmpty()) {
        error = *active->error;
    }
    m_error->setText(error);
    m_error->setVisible(!error.isEmpty());
    // Comes before the naming and the tab order below, as both need the view that belongs to the
    // active tab.
    placeBody(active);
    // Set on each render and not in placeBody(), because the title can change while the view
    // stays.
    if (m_view && active) m_view->setAccessibleName(browserTabLabel(l10n, *active));
    // The header's tabs are new widgets after each change: Tab goes from the header through the
    // address row into the page.
    QWidget* previous = m_close;
    for (QWidget* next : {static_cast<QWidget*>(m_back), static_cast<QWidget*>(m_forward),
                          static_cast<QWidget*>(m_reload), static_cast<QWidget*>(m_address)}) {
        // setTabOrder() links just two widgets, so previous carries the chain on: close, back,
        // forward, reload, address.
        setTabOrder(previous, next);
        previous = next;
    }
    // The new-tab page holds only labels, so the chain goes on from the address field only when
    // there is a web view.
    if (QWidget* page = m_view ? m_view->keyTarget() : nullptr) setTabOrder(m_address, page);
    askFocus();
}

// For the tab that was active when Enter was pressed; its answer is dropped once the pane went.
void BrowserPane::go() {
    const std::shared_ptr<BrowserTab> tab = m_controller->state().activeBrowserTab();
    if (!tab) return;
    const QPointer<BrowserPane> self(this);
    const QString typed = m_address->text();
    // The lambda captures nothing and takes what it needs as parameters. Those are copied into the
    // coroutine's frame, whereas captures would be gone with the temporary lambda object after the
    // first suspension.
    detach(
        [](QPointer<BrowserPane> self, SidePaneController* controller, std::shared_ptr<BrowserTab> tab,
           QString typed) -> QCoro::Task<> {
            const bool accepted = co_await controller->navigate(std::move(tab), std::move(typed));
            if (!self) co_return;
            // m_invalid is the pane's own field, so no change signal announces it and render() is
            // called directly.
            self->m_invalid = !accepted;
            self->render();
        }(self, m_controller, tab, typed),
        QStringLiteral("opening a web address"));
}

void BrowserPane::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // render() can run while the pane is still hidden, when askFocus() returns without using up
    // its single chance, so showing the pane asks again.
    askFocus();
}

// The field's first showing: a new tab takes the keys at once.
void BrowserPane::askFocus() {
    const std::shared_ptr<BrowserTab> active = m_controller->state().activeBrowserTab();
    if (m_focusAsked || !active || !isVisible()) return;
    // Set even if the focus then stays where it is: a first tab that already has a page, or
    // someone typing elsewhere, uses up the chance, and later tabs do not pull the focus away.
    m_focusAsked = true;
    if (!active->engine && !typingElsewhere(QApplication::focusWidget())) m_address->setFocus(Qt::OtherFocusReason);
}

void BrowserPane::paintEvent(QPaintEvent*) {
    // The colour is read at each paint, so no copy has to be updated when the theme changes.
    QPainter painter(this);
    painter.fillRect(rect(), appThemeOf(this).surface);
}

}  // namespace vorblen
