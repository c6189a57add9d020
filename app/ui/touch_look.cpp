/*
 * Draws the parts of the touch look (backdrop, glass, round button, icon tile) and assembles a
 * page with a header and a scrolling list. The parts fetch their colours from touchPaletteOf while
 * painting. SeaSubPage decides once, in its constructor, between a touch header over a backdrop
 * and a desktop app bar; the list, the floating button and the tab order are common to both. The
 * backdrop and the floating button are outside the layout, so resizeEvent places them, and the tab
 * order is set after the first show.
 */
#include "app/ui/touch_look.h"

#include <QAccessible>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/l10n/app_localizations.h"
#include "app/ui/app_theme.h"
#include "app/ui/kit_paint.h"

namespace vorblen {

namespace {

// Yields a palette even outside the touch look: without a style of its own the widget gets the
// built-in one that fits its theme's brightness. The two fallbacks are made on first need and
// kept, so the returned reference stays valid.
const SeaStyle& touchPaletteOf(const QWidget* widget) {
    if (const SeaStyle* sea = SeaStyle::of(widget)) return *sea;
    static const SeaStyle dark = SeaStyle::dark();
    static const SeaStyle light = SeaStyle::light();
    return appThemeOf(widget).brightness == Brightness::dark ? dark : light;
}

// A radial gradient is round, so the ellipse comes from squeezing the vertical axis about the
// centre: rx 320 and ry 220 scale it by 0.6875. rx must not be 0; SeaBackdrop returns before
// painting when it has no area.
void paintGlow(QPainter& painter, QPointF centre, double rx, double ry, const QColor& colour) {
    painter.save();
    painter.translate(centre);
    painter.scale(1, ry / rx);
    QRadialGradient glow(QPointF(0, 0), rx);
    glow.setColorAt(0, colour);
    // The same colour at zero opacity, so only the strength fades towards the rim.
    glow.setColorAt(1, withOpacity(colour, 0));
    painter.setPen(Qt::NoPen);
    painter.setBrush(glow);
    painter.drawEllipse(QPointF(0, 0), rx, rx);
    painter.restore();
}

// Falls back to English where the context has no localizations, so the back button still gets its
// label.
const AppLocalizations& touchTexts(const QWidget* context) {
    const AppLocalizations* found = AppLocalizations::of(context);
    return found ? *found : lookupAppLocalizations(AppLocale(QStringLiteral("en")));
}

}  // namespace

// The icons contrast with the theme: light ones on dark, dark ones on light.
SeaOverlayStyle seaOverlayStyle(const QWidget* context) {
    return appThemeOf(context).brightness == Brightness::dark ? SeaOverlayStyle::lightIcons
                                                              : SeaOverlayStyle::darkIcons;
}

SeaBackdrop::SeaBackdrop(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

// The lower glow needs more than 400 px of height: 400 gives one glow, 401 gives two.
int SeaBackdrop::glowCount() const {
    if (width() <= 0 || height() <= 0) return 0;
    return height() > 400 ? 2 : 1;
}

void SeaBackdrop::paintEvent(QPaintEvent*) {
    if (width() <= 0 || height() <= 0) return;
    const SeaStyle& sea = touchPaletteOf(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(rect(), sea.background);
    // Both centres lie at or past an edge, so only part of each glow is seen. At 500 by 800 the
    // first is centred on (480, 0) with radii 320 and 220, the second on (200, 832) with 420 and
    // 260.
    paintGlow(painter, QPointF(0.96 * width(), 0), 0.64 * width(), 220, sea.mist[0]);
    if (glowCount() == 2) paintGlow(painter, QPointF(0.4 * width(), 1.04 * height()), 0.84 * width(), 260, sea.mist[1]);
}

SeaGlass::SeaGlass(QWidget* child, QMargins padding, QWidget* parent, Shape shape, double radius)
    : QWidget(parent), m_shape(shape), m_radius(radius) {
    auto* layout = new QVBoxLayout(this);
    // Room for the shadow below and beside the glass.
    layout->setContentsMargins(padding + QMargins(11, 3, 11, 19));
    if (child) {
        child->setParent(this);
        layout->addWidget(child);
    }
}

void SeaGlass::paintEvent(QPaintEvent*) {
    const SeaStyle& sea = touchPaletteOf(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF glass = QRectF(rect()).adjusted(11, 3, -11, -19);
    // Half the shorter side: a 60 by 80 glass gets 30, which is a true circle only when the sides
    // are equal.
    const double radius = m_shape == Shape::circle ? std::min(glass.width(), glass.height()) / 2 : m_radius;
    paintShadow(painter, glass, radius, sea.glassShadow, QPointF(0, 8), 22);
    QPainterPath path;
    path.addRoundedRect(glass.adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
    painter.fillPath(path, sea.glass);
    painter.setPen(QPen(sea.glassLine, 1));
    painter.drawPath(path);
}

SeaRoundButton::SeaRoundButton(AppIcon icon, std::function<void()> onTap, const QString& tooltip, QWidget* parent,
                               const QString& key)
    : QWidget(parent), m_icon(icon), m_onTap(std::move(onTap)) {
    if (!key.isEmpty()) setObjectName(key);
    setFixedSize(44, 44);
    setToolTip(tooltip);
    setAccessibleRole(this, QAccessible::Button);
    // The button shows only an icon, so the tooltip doubles as its name for assistive technology.
    setAccessibleName(tooltip);
    // Lets Tab and clicks focus the button, which keyPressEvent needs and orderTabs looks for.
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
}

void SeaRoundButton::paintEvent(QPaintEvent*) {
    const SeaStyle& sea = touchPaletteOf(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF circle = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(QPen(hasFocus() ? sea.ink : sea.glassLine, hasFocus() ? 1.5 : 1));
    painter.setBrush(sea.glass);
    painter.drawEllipse(circle);
    // Centred: (44 - 21) / 2 = 11.5. A new button size needs a new offset.
    paintAppIcon(painter, m_icon, QRectF(11.5, 11.5, 21, 21), sea.title);
}

void SeaRoundButton::mouseReleaseEvent(QMouseEvent* event) {
    // Acts on release and only inside the button, so dragging off it first cancels the tap.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && m_onTap) m_onTap();
}

void SeaRoundButton::keyPressEvent(QKeyEvent* event) {
    if ((event->key() == Qt::Key_Space || event->key() == Qt::Key_Return) && m_onTap) {
        m_onTap();
        return;
    }
    // Other keys go to the base class, which leaves them for the parent widgets.
    QWidget::keyPressEvent(event);
}

SeaTile::SeaTile(AppIcon icon, double size, bool on, QWidget* parent)
    : QWidget(parent), m_icon(icon), m_size(size), m_on(on) {
    // The widget is rounded up to whole pixels while the circle keeps the exact size: 34.5 makes a
    // 35 px widget.
    setFixedSize(static_cast<int>(std::ceil(size)), static_cast<int>(std::ceil(size)));
}

void SeaTile::setOn(bool on) {
    if (on == m_on) return;
    m_on = on;
    update();
}

void SeaTile::paintEvent(QPaintEvent*) {
    const SeaStyle& sea = touchPaletteOf(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF circle(0, 0, m_size, m_size);
    if (m_on) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(sea.accentGradient.in(circle));
    } else {
        painter.setPen(QPen(sea.outline, 0.8));
        painter.setBrush(sea.tileGradient.in(circle));
    }
    // The outline is 0.8 wide, so drawing it 0.4 further in keeps it inside the tile. The
    // switched-on tile has no pen and fills the full circle.
    painter.drawEllipse(m_on ? circle : circle.adjusted(0.4, 0.4, -0.4, -0.4));
    const double icon = iconSize();
    paintAppIcon(painter, m_icon, QRectF((m_size - icon) / 2, (m_size - icon) / 2, icon, icon),
                 m_on ? sea.onAccent : sea.tileIcon);
}

// Takes over the children, the action and the floating button from the spec. The look is read from
// the parent, which must already have its style, and is not asked for again later.
SeaSubPage::SeaSubPage(SeaSubPageSpec spec, QWidget* parent) : QWidget(parent), m_touch(SeaStyle::of(parent)) {
    const AppTheme& theme = appThemeOf(parent);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    if (m_touch) {
        m_backdrop = new SeaBackdrop(this);
        // Puts the backdrop beneath the header and the list.
        m_backdrop->lower();
        auto* header = new QWidget(this);
        header->setObjectName(QStringLiteral("sub-page-header"));
        header->setAccessibleName(spec.title);
        auto* row = new QHBoxLayout(header);
        row->setContentsMargins(10, 8, 14, 4);
        row->setSpacing(12);
        row->addWidget(new SeaRoundButton(AppIcon::arrowBack, spec.onBack,
                                          touchTexts(parent).toolkitText(ToolkitLabel::back), header,
                                          QStringLiteral("sub-page-back")));
        auto* title = new QLabel(spec.title, header);
        TextStyle style = theme.text.titleMedium;
        style.size = 17;
        style.weight = 600;
        // m_touch was taken from this same lookup, so the pointer is not null in this branch.
        applyTextStyle(title, theme, style, SeaStyle::of(parent)->title);
        row->addWidget(title, 1);
        if (spec.action) row->addWidget(spec.action);
        layout->addWidget(header);
    } else {
        m_appBar = new QWidget(this);
        m_appBar->setObjectName(QStringLiteral("app-bar"));
        m_appBar->setFixedHeight(static_cast<int>(theme.components.appBar.toolbarHeight));
        auto* row = new QHBoxLayout(m_appBar);
        row->setContentsMargins(16, 0, 16, 0);
        auto* title = new QLabel(spec.title, m_appBar);
        title->setObjectName(QStringLiteral("app-bar-title"));
        applyTextStyle(title, theme, theme.components.appBar.title, theme.components.appBar.foreground);
        row->addWidget(title, 1);
        if (spec.action) row->addWidget(spec.action);
        layout->addWidget(m_appBar);
    }
    m_list = new QScrollArea(this);
    m_list->setObjectName(QStringLiteral("sub-page-list"));
    m_list->setFocusPolicy(Qt::NoFocus);
    m_list->setAccessibleName(spec.title);
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setWidgetResizable(true);
    // Keeps the viewport transparent, so the backdrop or the page's background shows between the
    // rows.
    m_list->viewport()->setAutoFillBackground(false);
    auto* column = new QWidget(m_list);
    column->setAutoFillBackground(false);
    m_rows = new QVBoxLayout(column);
    m_rows->setSpacing(0);
    for (QWidget* child : spec.children) {
        child->setParent(column);
        m_rows->addWidget(child);
    }
    // Takes up the spare height, so a few rows stay at the top instead of spreading out.
    m_rows->addStretch(1);
    // Stored before the margins are chosen. With a floating button the list ends in 96 px of
    // space; the button keeps 16 px from the page's bottom, so one up to 80 px high does not cover
    // the last row when scrolled to the end.
    m_floating = spec.floatingButton;
    if (m_touch) {
        m_rows->setContentsMargins(14, spec.topPadding, 14, m_floating ? 96 : 28);
    } else {
        m_rows->setContentsMargins(16, 8, 16, m_floating ? 96 : 24);
    }
    m_list->setWidget(column);
    // QScrollArea::setWidget switches the background fill on again, so it has to be turned off
    // after that call as well.
    column->setAutoFillBackground(false);
    layout->addWidget(m_list, 1);
    if (spec.onRefresh) new PullToRefresh(m_list, std::move(spec.onRefresh));
    if (m_floating) {
        m_floating->setParent(this);
        // The button overlays the list rather than sharing the layout with it, so it has to be on
        // top.
        m_floating->raise();
    }
}

QMargins SeaSubPage::listPadding() const {
    return m_rows->contentsMargins();
}

void SeaSubPage::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (m_backdrop) m_backdrop->setGeometry(rect());
    if (m_floating) {
        const QSize size = m_floating->sizeHint();
        // Keeps the button 16 px from the right and bottom edges: on a 400 by 700 page a 56 px
        // square lands at (328, 628).
        m_floating->setGeometry(width() - 16 - size.width(), height() - 16 - size.height(), size.width(),
                                size.height());
    }
}

void SeaSubPage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The order is set only once; later shows leave it alone.
    if (m_ordered) return;
    m_ordered = true;
    // A page shown by a stack gets its size from the stack's next layout pass, which is already
    // posted: the rows are measured after it, not at the size the page was made with.
    QMetaObject::invokeMethod(this, &SeaSubPage::orderTabs, Qt::QueuedConnection);
}

void SeaSubPage::orderTabs() {
    // Rows built before the page joined the focus chain before its header: Tab follows the page's
    // reading order instead, top to bottom, then left to right within a line.
    layout()->activate();
    QList<QWidget*> focusable;
    for (QWidget* widget : findChildren<QWidget*>()) {
        // isVisibleTo leaves out hidden rows but does not depend on the page itself being on
        // screen.
        if ((widget->focusPolicy() & Qt::TabFocus) && widget->isVisibleTo(this)) focusable.append(widget);
    }
    // Sorts by the vertical centre in bands of 12 px, so controls of different heights in one row
    // count as one line: y 100 with height 44 and y 110 with height 24 both have their centre at
    // 122, band 10.
    const auto line = [this](QWidget* w) { return (w->mapTo(this, QPoint(0, 0)).y() + w->height() / 2) / 12; };
    // A stable sort keeps the child order for widgets that share both the line and the left edge.
    std::stable_sort(focusable.begin(), focusable.end(), [&](QWidget* a, QWidget* b) {
        const int la = line(a), lb = line(b);
        return la != lb ? la < lb : a->mapTo(this, QPoint(0, 0)).x() < b->mapTo(this, QPoint(0, 0)).x();
    });
    // Links each widget to the one before it; the pairs must run front to back, as each call
    // builds on the last. With fewer than two widgets nothing changes.
    for (qsizetype i = 1; i < focusable.size(); ++i) QWidget::setTabOrder(focusable[i - 1], focusable[i]);
}

void SeaSubPage::paintEvent(QPaintEvent*) {
    // In the touch look the backdrop child fills the page instead.
    if (m_touch) return;
    QPainter painter(this);
    painter.fillRect(rect(), appThemeOf(this).pageBackground);
}

}  // namespace vorblen
