/*
 * Lays out the pages, a divider and at most one side pane in a row, and turns divider drags and
 * the terminal shortcut into calls on the side pane controller. Which pane is open and its stored
 * width live in the controller: its changed signal leads to render(), which swaps the pane widget
 * if the kind differs, and then to place(), which computes the geometry. The flags for the layout
 * go through render() too but leave the controller's state as it is. The toggle buttons are a
 * separate widget that follows the same controller.
 */
#include "app/features/host/side_pane_host.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QToolButton>
#include <algorithm>

#include "app/core/app_scope.h"
#include "app/core/async/detach.h"
#include "app/features/device/chat_markdown.h"
#include "app/features/host/browser_pane.h"
#include "app/features/host/terminal_pane.h"
#include "app/host/terminal/side_pane_controller.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/app_icons.h"
#include "app/ui/app_style.h"
#include "app/ui/app_theme.h"
#include "app/ui/kit_paint.h"

namespace vorblen {

namespace {

// The divider: a thin centred line and the column-resize cursor; drags go to the host.
class PaneDivider : public QWidget {
public:
    explicit PaneDivider(QWidget* parent) : QWidget(parent) {
        setAccessibleRole(this, QAccessible::Separator);
        setObjectName(QStringLiteral("pane-divider"));
        setCursor(Qt::SplitHCursor);
        setFixedWidth(SidePaneHost::kDividerWidth);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(QRect(width() / 2, 0, 1, height()), appThemeOf(this).divider);
    }
};

// A click flips the checked state in the base class first; setSelected() then writes what the
// controller holds, so the state decides how the button looks.
class PaneToggleButton : public QToolButton {
public:
    PaneToggleButton(QWidget* parent, AppIcon icon, const QString& tooltip, const QString& key)
        : QToolButton(parent), m_icon(icon) {
        setObjectName(key);
        setToolTip(tooltip);
        setAccessibleName(tooltip);
        setCheckable(true);
        setFixedSize(32, 28);
        setIconSize(QSize(18, 18));
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::TabFocus);
    }
    void setSelected(bool selected) {
        setChecked(selected);
        const AppTheme& theme = appThemeOf(this);
        setIcon(QIcon(appIcon(m_icon, selected ? theme.onSurface : theme.colors.muted, 18, devicePixelRatioF())));
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const AppTheme& theme = appThemeOf(this);
        // The selected fill wins over the hover fill, and the focus ring is drawn on top of
        // either.
        if (isChecked()) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(theme.colors.selected);
            painter.drawRoundedRect(QRectF(rect()), 8, 8);
        } else if (underMouse()) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(theme.hover);
            painter.drawRoundedRect(QRectF(rect()), 8, 8);
        }
        if (hasFocus()) {
            painter.setPen(QPen(theme.focus, 2));
            painter.setBrush(Qt::NoBrush);
            // Half of the 2-wide pen falls outside its path, so the path is inset by 1 to keep the
            // ring within the button.
            painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 8, 8);
        }
        // Centres the 18-pixel icon in the fixed 32 by 28 button: (32 - 18) / 2 = 7 and (28 - 18)
        // / 2 = 5.
        icon().paint(&painter, QRect(7, 5, 18, 18));
    }

private:
    AppIcon m_icon;
};

}  // namespace

int SidePaneHost::shownWidth(double stored, int hostWidth) {
    // std::clamp needs an upper bound that is not below the lower one, hence the max. A host of
    // 1200 gives 780, so a stored 900 shows as 780; a host of 700 would give 280, which is raised
    // to the minimum.
    const double upper = std::max(SidePaneController::kMinWidth, static_cast<double>(hostWidth - kPagesMinimum));
    return static_cast<int>(std::clamp(stored, SidePaneController::kMinWidth, upper));
}

// Both availability values are read once here, so a later change of the providers does not reach
// this host. The scope is kept by pointer for building panes and must outlive the host.
SidePaneHost::SidePaneHost(AppScope& scope, QWidget* pages, QWidget* parent)
    : QWidget(parent),
      m_scope(&scope),
      m_controller(&scope.read(sidePaneProvider)),
      m_terminalAvailable(scope.read(terminalAvailableProvider)),
      m_available(scope.read(sidePaneAvailableProvider)),
      m_pages(pages) {
    setObjectName(QStringLiteral("side-pane-host"));
    // The host becomes the Qt parent of the pages and deletes them with itself.
    m_pages->setParent(this);
    m_divider = new PaneDivider(this);
    m_divider->installEventFilter(this);
    m_divider->hide();
    // Code blocks on the pages run in the terminal while there is one and the layout is wide.
    SidePaneController* controller = m_controller;
    m_runScope = new CodeRunScope(
        this, m_available && m_wide && m_terminalAvailable,
        [controller](const QString& language) { return controller->canRun(language); },
        [controller](QString code, QString language) -> QCoro::Task<> {
            // The run is detached and the callback finishes at once, so whoever awaits it is not
            // held up until the code block ends.
            detach(controller->run(std::move(code), std::move(language)), QStringLiteral("running a code block"));
            co_return;
        });
    // The shortcut works wherever the focus is inside the host, so the application's key events
    // are looked at, not a shortcut of one widget.
    qApp->installEventFilter(this);
    connect(m_controller, &NotifierBase::changed, this, &SidePaneHost::render);
    render();
}

TerminalPane* SidePaneHost::terminalPane() const {
    return qobject_cast<TerminalPane*>(m_pane);
}

// Hides the pane without closing it in the controller, so allowing it again brings back the same
// kind of pane.
void SidePaneHost::setAllowed(bool allowed) {
    if (m_allowed == allowed) return;
    m_allowed = allowed;
    render();
}

void SidePaneHost::setWide(bool wide) {
    if (m_wide == wide) return;
    m_wide = wide;
    m_runScope->setEnabled(m_available && m_wide && m_terminalAvailable);
    render();
}

void SidePaneHost::render() {
    const SidePaneState& state = m_controller->state();
    // The kinds are -1 for no pane, 0 for the terminal and 1 for the browser.
    int kind = -1;
    if (m_available && m_wide && m_allowed && state.open) kind = *state.open == SidePane::browser ? 1 : 0;
    // The widget is rebuilt only when the kind changes; a mere change of width keeps the pane and
    // what it shows.
    if (kind != m_paneKind) {
        if (m_pane) {
            m_pane->hide();
            // The pane's own close button can lead here, so the pane must outlive the click that
            // is still being handled. It is hidden now and deleted from the event loop.
            m_pane->deleteLater();
            m_pane = nullptr;
        }
        m_paneKind = kind;
        // An open terminal without terminal support gets a plain widget, so that place() still has
        // a pane to lay out.
        if (kind == 1)
            m_pane = new BrowserPane(*m_scope, this);
        else if (kind == 0 && m_terminalAvailable)
            m_pane = new TerminalPane(*m_scope, this);
        else if (kind == 0)
            m_pane = new QWidget(this);
        // A child created after its parent was shown stays hidden until it is shown explicitly.
        if (m_pane) m_pane->show();
        m_divider->setVisible(kind >= 0);
    }
    place();
}

void SidePaneHost::place() {
    const QRect area = rect();
    if (m_paneKind < 0 || !m_pane) {
        m_pages->setGeometry(area);
        return;
    }
    const int pane = shownWidth(m_controller->state().width, area.width());
    // A host of 1200 with a stored 520 gives pages of 674, the divider at 674 and the pane at 680.
    // A host narrower than the pane and divider gives the pages 0, not a negative width.
    const int pages = std::max(0, area.width() - pane - kDividerWidth);
    m_pages->setGeometry(0, 0, pages, area.height());
    m_divider->setGeometry(pages, 0, kDividerWidth, area.height());
    m_pane->setGeometry(pages + kDividerWidth, 0, pane, area.height());
}

void SidePaneHost::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    place();
}

bool SidePaneHost::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_divider) {
        if (event->type() == QEvent::MouseButtonPress) {
            auto* mouse = static_cast<QMouseEvent*>(event);
            // Global coordinates, because the divider moves under the pointer during the drag and
            // local ones would shift with it.
            m_dragStartX = mouse->globalPosition().x();
            // The drag starts from the width on screen, not the stored one, which may be larger
            // than what fits.
            m_dragStartWidth = m_pane ? m_pane->width() : 0;
            return true;
        }
        if (event->type() == QEvent::MouseMove) {
            auto* mouse = static_cast<QMouseEvent*>(event);
            // The pane is on the right, so moving left widens it: from x 674 and width 520, a move
            // to 574 gives 520 - (574 - 674) = 620.
            if (mouse->buttons() & Qt::LeftButton)
                m_controller->setWidth(m_dragStartWidth - (mouse->globalPosition().x() - m_dragStartX));
            return true;
        }
        return false;
    }
    if (event->type() == QEvent::ShortcutOverride || event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        auto* widget = qobject_cast<QWidget*>(watched);
        if (key->key() == Qt::Key_QuoteLeft && (key->modifiers() & Qt::ControlModifier) && widget &&
            (widget == this || isAncestorOf(widget))) {
            if (event->type() == QEvent::ShortcutOverride) {
                // Accepting the override makes Qt send the combination on as a key press, which
                // the branch below handles, instead of looking for a shortcut.
                event->accept();
                return false;
            }
            // Qt delivers a key press to the focus widget and then its parents; act once.
            if (widget == QApplication::focusWidget() || (!QApplication::focusWidget() && widget == this)) {
                if (m_available && m_wide && m_terminalAvailable) m_controller->toggle(SidePane::terminal);
            }
            // The key is consumed inside the host even when the layout or missing terminal support
            // keeps it from toggling.
            return true;
        }
    }
    return false;
}

SidePaneToggles::SidePaneToggles(AppScope& scope, QWidget* parent)
    : QWidget(parent), m_controller(&scope.read(sidePaneProvider)) {
    setObjectName(QStringLiteral("side-pane-toggles"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    // Without a side pane the widget stays empty and unconnected, with both button pointers null.
    if (!scope.read(sidePaneAvailableProvider)) return;
    const AppLocalizations& l10n = L10nContext::l10n(parent ? parent : this);
    auto* browser = new PaneToggleButton(this, AppIcon::globe, l10n.browserTitle(), QStringLiteral("pane-browser"));
    connect(browser, &QToolButton::clicked, this, [this] { m_controller->toggle(SidePane::browser); });
    row->addWidget(browser);
    m_browser = browser;
    if (scope.read(terminalAvailableProvider)) {
        auto* terminal =
            new PaneToggleButton(this, AppIcon::terminal, l10n.terminalTitle() + QStringLiteral("  (Ctrl+`)"),
                                 QStringLiteral("pane-terminal"));
        connect(terminal, &QToolButton::clicked, this, [this] { m_controller->toggle(SidePane::terminal); });
        row->addWidget(terminal);
        m_terminal = terminal;
    }
    connect(m_controller, &NotifierBase::changed, this, &SidePaneToggles::render);
    render();
}

void SidePaneToggles::render() {
    const auto open = m_controller->state().open;
    // An empty optional equals neither pane, so both buttons are cleared when nothing is open. The
    // casts hold because the constructor stores only PaneToggleButton objects in these members.
    if (m_browser) static_cast<PaneToggleButton*>(m_browser)->setSelected(open == SidePane::browser);
    if (m_terminal) static_cast<PaneToggleButton*>(m_terminal)->setSelected(open == SidePane::terminal);
}

}  // namespace vorblen
