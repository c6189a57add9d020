/*
 * Draws and drives a row of tabs that is described by value and kept as widgets. The caller hands
 * setTabs() a full list of specs; tabs are matched to their old widgets by key, updated or
 * created, and put in front of the add button. A tab derives its look from its spec and hover flag
 * in render(), paints the chip behind its children in paintEvent(), and reports selection and
 * closing through the callbacks in the spec. The keyboard order is rebuilt with each setTabs(),
 * which is why the header also remembers the action widgets.
 */
#include "app/features/host/pane_header.h"

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QToolButton>

#include "app/ui/app_style.h"
#include "app/ui/app_theme.h"
#include "app/ui/kit_paint.h"

namespace vorblen {

QToolButton* paneIconButton(QWidget* parent, AppIcon icon, int iconSize, const QString& tooltip, const QString& key) {
    auto* button = new QToolButton(parent);
    setButtonKind(button, ButtonKind::icon);
    button->setObjectName(key);
    button->setToolTip(tooltip);
    // The button has an icon and no text, so the tooltip is also what assistive technology reads.
    button->setAccessibleName(tooltip);
    button->setCursor(Qt::PointingHandCursor);
    const AppTheme& theme = appThemeOf(parent);
    button->setIcon(QIcon(appIcon(icon, theme.colors.muted, iconSize, parent ? parent->devicePixelRatioF() : 1.0)));
    button->setIconSize(QSize(iconSize, iconSize));
    // Seven pixels around the icon on each side: an 18-pixel icon gives a 32-pixel button, a
    // 16-pixel one 30.
    button->setFixedSize(iconSize + 14, iconSize + 14);
    return button;
}

PaneTab::PaneTab(Spec spec, QWidget* parent) : QWidget(parent), m_spec(std::move(spec)) {
    // The role first: naming the widget makes its accessible interface.
    setAccessibleRole(this, QAccessible::PageTab);
    setObjectName(m_spec.key);
    setAccessibleName(m_spec.label);
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    // As high as its content, centred in the header.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 5, 4, 5);
    row->setSpacing(0);
    m_icon = new QLabel(this);
    m_icon->setFixedSize(14, 14);
    row->addWidget(m_icon);
    row->addSpacing(6);
    m_label = new QLabel(this);
    // The same 160 pixels that render() elides the label to; change both together.
    m_label->setMaximumWidth(160);
    row->addWidget(m_label);
    m_close = new QToolButton(this);
    setButtonKind(m_close, ButtonKind::icon);
    m_close->setObjectName(m_spec.key + QStringLiteral("-close"));
    m_close->setFixedSize(24, 20);
    m_close->setIconSize(QSize(14, 14));
    m_close->setCursor(Qt::PointingHandCursor);
    connect(m_close, &QToolButton::clicked, this, [this] {
        // The callback is looked up at the click, so setSpec() can replace it without connecting
        // again.
        if (m_spec.onClose) m_spec.onClose();
    });
    // The slot keeps the tab's width while the mark is hidden.
    QSizePolicy keep = m_close->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    m_close->setSizePolicy(keep);
    row->addWidget(m_close);
    // Writes to the icon, label and close mark, so it has to come after all three are created.
    render();
}

// Replaces the whole spec, callbacks included. The hover flag is not part of it and survives, so a
// tab under the pointer keeps its close mark when its data changes.
void PaneTab::setSpec(Spec spec) {
    m_spec = std::move(spec);
    setObjectName(m_spec.key);
    setAccessibleName(m_spec.label);
    m_close->setObjectName(m_spec.key + QStringLiteral("-close"));
    render();
}

// Brings the children in line with m_spec and m_hovered; whatever changes either of them calls
// this afterwards. The closing update() is needed because the chip's fill is painted by the tab
// itself, not by a child.
void PaneTab::render() {
    const AppTheme& theme = appThemeOf(this);
    const QColor ink = m_spec.dimmed ? theme.colors.muted : theme.onSurface;
    m_icon->setPixmap(
        appIcon(m_spec.icon, m_spec.dimmed ? theme.colors.muted : theme.onSurface, 14, devicePixelRatioF()));
    TextStyle style = theme.text.labelLarge;
    if (m_spec.active) style = style.withWeight(700);
    m_label->setFont(theme.fontFor(style));
    QPalette palette = m_label->palette();
    palette.setColor(QPalette::WindowText, ink);
    m_label->setPalette(palette);
    // Measured with the label's font, so the font must be set first: the heavier weight of an
    // active tab is wider and may be cut earlier.
    m_label->setText(QFontMetrics(m_label->font()).elidedText(m_spec.label, Qt::ElideRight, 160));
    m_close->setIcon(QIcon(appIcon(AppIcon::close, theme.colors.muted, 14, devicePixelRatioF())));
    m_close->setToolTip(QString());
    m_close->setAccessibleName(m_spec.label + QStringLiteral(" ×"));
    m_close->setVisible(m_spec.active || m_hovered);
    setAccessibleChecked(this, m_spec.active);
    update();
}

void PaneTab::enterEvent(QEnterEvent* event) {
    m_hovered = true;
    render();
    QWidget::enterEvent(event);
}

void PaneTab::leaveEvent(QEvent* event) {
    m_hovered = false;
    render();
    QWidget::leaveEvent(event);
}

void PaneTab::mouseReleaseEvent(QMouseEvent* event) {
    // Acts on release inside the tab, so a press can be taken back by dragging off before letting
    // go.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && m_spec.onSelect)
        m_spec.onSelect();
}

void PaneTab::keyPressEvent(QKeyEvent* event) {
    const bool press = event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    // A held key selects once: its auto-repeat events go on to the base class with the keys that
    // are not handled here.
    if (press && !event->isAutoRepeat() && m_spec.onSelect) {
        m_spec.onSelect();
        return;
    }
    QWidget::keyPressEvent(event);
}

void PaneTab::changeEvent(QEvent* event) {
    // The icons are pixmaps with the colour already drawn in, so a new palette means drawing them
    // again. render() sets a palette on the label only, not on the tab, and so does not lead back
    // here.
    if (event->type() == QEvent::PaletteChange) render();
    QWidget::changeEvent(event);
}

void PaneTab::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const AppTheme& theme = appThemeOf(this);
    // A default QColor is invalid and stands for no fill, so an idle tab lets the header show
    // through. Active is tested first and wins over hover.
    QColor fill;
    if (m_spec.active)
        fill = theme.colors.selected;
    else if (m_hovered)
        fill = theme.hover;
    if (fill.isValid()) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        painter.drawRoundedRect(QRectF(rect()), 8, 8);
    }
    if (hasFocus()) {
        painter.setPen(QPen(theme.focus, 2));
        painter.setBrush(Qt::NoBrush);
        // Inset by half the pen's width, so the two-pixel ring is not clipped at the tab's edge.
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 8, 8);
    }
}

PaneHeader::PaneHeader(const QString& name, QWidget* parent) : QWidget(parent) {
    setAccessibleRole(this, QAccessible::PageTabList);
    setObjectName(QStringLiteral("pane-header"));
    setAccessibleName(name);
    setFixedHeight(kHeight);
    auto* outer = new QHBoxLayout(this);
    // The bottom pixel is left free for the divider that paintEvent() draws: of the 44 pixels, the
    // row gets 43 and the line sits at y 43.
    outer->setContentsMargins(8, 0, 6, 1);
    outer->setSpacing(0);
    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidgetResizable(true);
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->viewport()->setAutoFillBackground(false);
    auto* strip = new QWidget(scroll);
    strip->setAutoFillBackground(false);
    m_row = new QHBoxLayout(strip);
    m_row->setContentsMargins(0, 0, 0, 0);
    m_row->setSpacing(2);
    m_add = paneIconButton(strip, AppIcon::add, 18, QString(), QStringLiteral("pane-add"));
    connect(m_add, &QToolButton::clicked, this, [this] {
        if (m_onAdd) m_onAdd();
    });
    m_row->addWidget(m_add);
    m_row->addStretch(1);
    scroll->setWidget(strip);
    outer->addWidget(scroll, 1);
    m_actions = new QHBoxLayout;
    m_actions->setSpacing(4);
    outer->addLayout(m_actions);
}

// Matches by key and takes each match out of the old list, so one widget serves one spec and a
// repeated key gets a new widget. With tabs a and b shown and b and c given, b is reused at
// position 0, c is created at 1, and a is left over to be removed.
void PaneHeader::setTabs(const QList<PaneTab::Spec>& tabs) {
    // A tab that stays keeps its widget, so the pointer over it and its focus stay too.
    QList<PaneTab*> old = m_tabs;
    m_tabs.clear();
    // Takes out only the layout items; the widgets stay alive as children of the strip until they
    // are inserted again.
    for (PaneTab* tab : old) m_row->removeWidget(tab);
    int at = 0;
    for (const PaneTab::Spec& spec : tabs) {
        PaneTab* tab = nullptr;
        for (qsizetype i = 0; i < old.size(); ++i) {
            if (old[i]->spec().key == spec.key) {
                tab = old.takeAt(i);
                break;
            }
        }
        if (tab)
            tab->setSpec(spec);
        else
            tab = new PaneTab(spec, m_add->parentWidget());
        // Counting up from 0 puts the tabs in the order given and pushes the add button and the
        // stretch behind them.
        m_row->insertWidget(at++, tab);
        m_tabs.append(tab);
    }
    // Deletion is deferred because the tab's own callback may have led here and still be running.
    // Until then the tab is hidden and nameless, so a search by object name finds the live tabs
    // only.
    for (PaneTab* tab : old) {
        tab->hide();
        tab->setObjectName(QString());
        tab->closeMark()->setObjectName(QString());
        tab->deleteLater();
    }
    // Reading order: the tabs, then the add button.
    QWidget* previous = nullptr;
    // For tabs a and b the chain is a, a's close mark, b, b's close mark, then the add button.
    for (PaneTab* tab : m_tabs) {
        if (previous) setTabOrder(previous, tab);
        setTabOrder(tab, tab->closeMark());
        previous = tab->closeMark();
    }
    if (previous) setTabOrder(previous, m_add);
    // Then the actions at the right end.
    previous = m_add;
    for (QWidget* action : std::as_const(m_actionWidgets)) {
        setTabOrder(previous, action);
        previous = action;
    }
}

// Replaces the earlier callback; with an empty one a click on the button does nothing.
void PaneHeader::setAdd(const QString& tooltip, std::function<void()> onAdd) {
    m_add->setToolTip(tooltip);
    m_add->setAccessibleName(tooltip);
    m_onAdd = std::move(onAdd);
}

void PaneHeader::addAction(QWidget* action) {
    // Adding it to the layout comes first, as that makes the action a child of the header, and
    // setTabOrder() needs both widgets in one window. Actions follow each other in the order they
    // were added, the first one after the add button.
    m_actions->addWidget(action);
    setTabOrder(m_actionWidgets.isEmpty() ? m_add : m_actionWidgets.last(), action);
    m_actionWidgets.append(action);
}

void PaneHeader::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(QRect(0, height() - 1, width(), 1), appThemeOf(this).divider);
}

}  // namespace vorblen
