/*
 * Shows a list of choices as a floating panel on an overlay route and hands the picked item's
 * value back through the route. The panel lays out its rows once, in its constructor, and the rows
 * report the pointer to it, so one active index serves mouse and keyboard alike. A click and
 * Return both end in keyPressEvent, which pops the route with the value; Escape dismisses it. The
 * menu functions differ in how they place the panel, which openPopover asks for once the panel's
 * size is known.
 */
#include "app/ui/popover.h"

#include <QAccessible>
#include <QFontMetricsF>
#include <QGraphicsOpacityEffect>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QVariantAnimation>
#include <chrono>
#include <cmath>

#include "app/ui/app_theme.h"
#include "app/ui/kit_paint.h"
#include "app/ui/motion.h"

namespace vorblen {

namespace {

using namespace std::chrono_literals;

// Both bounds are for the whole panel with its padding, so the rows inside are 220 to 308 px wide.
constexpr int kMinWidth = 232;
constexpr int kMaxWidth = 320;
constexpr int kPadding = 6;
constexpr int kEdge = 8;
constexpr int kShadowRoom = 0;

QFont labelFontOf(const QWidget* widget) {
    const AppTheme& theme = appThemeOf(widget);
    return theme.fontFor(theme.text.bodyMedium);
}

QFont smallFontOf(const QWidget* widget) {
    const AppTheme& theme = appThemeOf(widget);
    return theme.fontFor(theme.text.bodySmall);
}

QFont trailingFontOf(const QWidget* widget) {
    const AppTheme& theme = appThemeOf(widget);
    return theme.fontFor(theme.text.labelMedium);
}

// One row: painted by itself, its pointer and state reported to the panel.
class PopoverRow : public QWidget {
public:
    // The row keeps its own copy of the item. The bare panel pointer holds because the panel is
    // the row's parent and takes the row with it.
    PopoverRow(const PopoverItem& item, PopoverPanel* panel, int index)
        : QWidget(panel), m_item(item), m_panel(panel), m_index(index) {
        if (!item.key.isEmpty()) setObjectName(item.key);
        setAttribute(Qt::WA_Hover);
        // Moves must arrive with no button held, so that the pointer can take the highlight back
        // after the arrow keys have moved it to another row.
        setMouseTracking(true);
        setCursor(Qt::PointingHandCursor);
        setAccessibleRole(this, QAccessible::MenuItem);
        setAccessibleName(item.label);
        if (item.subtitle) setAccessibleDescription(*item.subtitle);
        setAccessibleChecked(this, item.checked);
    }

    // Adds up what paintEvent lays out, so the two must change together. The 20 is 10 px at each
    // side, the icon adds 30 and the check 33: a 100 px label with both gives 183.
    double naturalWidth() const {
        const QFontMetricsF label(labelFontOf(this));
        double width = 20 + label.horizontalAdvance(m_item.label);
        if (m_item.subtitle)
            width = std::max(width, 20 + QFontMetricsF(smallFontOf(this)).horizontalAdvance(*m_item.subtitle));
        if (m_item.icon != AppIcon::none) width += 18 + 12;
        // A checked row shows the check in place of its trailing text, and paintEvent makes the
        // same choice.
        if (m_item.checked) {
            width += 16 + 17;
        } else if (m_item.trailing) {
            width += 24 + QFontMetricsF(trailingFontOf(this)).horizontalAdvance(*m_item.trailing);
        }
        return width;
    }

    int naturalHeight() const {
        const AppTheme& theme = appThemeOf(this);
        double height = theme.text.bodyMedium.lineHeight() * theme.textScale;
        if (m_item.subtitle) height += 2 + theme.text.bodySmall.lineHeight() * theme.textScale;
        // The content is at least as tall as the 18 px icon, with 9 px above and below. A 20 px
        // label line gives 38; with a 16 px subtitle line it is 20 + 2 + 16 + 18 = 56.
        return static_cast<int>(std::ceil(std::max(height, 18.0) + 18));
    }

    // Reached through the panel's setActiveRow, which turns the old row off before the new one on,
    // so two rows are not lit together.
    void setActive(bool active) {
        if (m_active == active) return;
        m_active = active;
        setAccessibleActive(this, active);
        update();
    }

protected:
    void enterEvent(QEnterEvent* event) override {
        QWidget::enterEvent(event);
        m_panel->setActiveRow(m_index);
    }
    void mouseMoveEvent(QMouseEvent* event) override {
        QWidget::mouseMoveEvent(event);
        if (m_panel->activeRow() != m_index) m_panel->setActiveRow(m_index);
    }
    void mouseReleaseEvent(QMouseEvent* event) override;

    void paintEvent(QPaintEvent*) override {
        const AppTheme& theme = appThemeOf(this);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        if (m_active) {
            QPainterPath path;
            path.addRoundedRect(QRectF(rect()), 8, 8);
            painter.fillPath(path, withOpacity(theme.onSurface, 0.07));
        }
        const QColor ink = m_item.destructive ? theme.error : theme.onSurface;
        const QFont label = labelFontOf(this);
        const QFontMetricsF labelMetrics(label);
        const bool twoLines = m_item.subtitle.has_value();
        double x = 10;
        const double top = twoLines ? 9 : (height() - labelMetrics.height()) / 2;
        if (m_item.icon != AppIcon::none) {
            // With a subtitle the icon lines up with the label line and not with the whole row: a
            // 20 px label puts it at 9 + 1 + 1 = 11.
            const double iconTop = twoLines ? 9 + 1 + (labelMetrics.height() - 18) / 2 : (height() - 18) / 2.0;
            paintAppIcon(painter, m_item.icon, QRectF(x, iconTop, 18, 18), withOpacity(ink, 0.78));
            x += 18 + 12;
        }
        // The right end of the text, moved left past the check or the trailing text; label and
        // subtitle are elided to what remains. In a 308 px row with icon and check, x is 40 and
        // right is 265, which leaves 225.
        double right = width() - 10;
        if (m_item.checked) {
            paintAppIcon(painter, AppIcon::check, QRectF(right - 17, (height() - 17) / 2.0, 17, 17),
                         theme.colors.accent);
            right -= 17 + 16;
        } else if (m_item.trailing) {
            const QFont font = trailingFontOf(this);
            const double w = QFontMetricsF(font).horizontalAdvance(*m_item.trailing);
            painter.setFont(font);
            painter.setPen(theme.colors.muted);
            painter.drawText(QRectF(right - w, 0, w, height()), Qt::AlignVCenter | Qt::AlignRight, *m_item.trailing);
            right -= w + 24;
        }
        painter.setFont(label);
        painter.setPen(ink);
        painter.drawText(QRectF(x, top, right - x, labelMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                         labelMetrics.elidedText(m_item.label, Qt::ElideRight, right - x));
        if (twoLines) {
            const QFont small = smallFontOf(this);
            painter.setFont(small);
            painter.setPen(theme.colors.muted);
            const QFontMetricsF smallMetrics(small);
            painter.drawText(QRectF(x, top + labelMetrics.height() + 2, right - x, smallMetrics.height()),
                             Qt::AlignLeft | Qt::AlignVCenter,
                             smallMetrics.elidedText(*m_item.subtitle, Qt::ElideRight, right - x));
        }
    }

private:
    PopoverItem m_item;
    PopoverPanel* m_panel;
    int m_index;
    bool m_active = false;
};

}  // namespace

// The route is kept by reference, so it must outlive the panel's key handling.
PopoverPanel::PopoverPanel(std::vector<PopoverItem> items, DialogRoute& route, QWidget* parent)
    : QWidget(parent), m_items(std::move(items)), m_route(route) {
    setObjectName(QStringLiteral("popover"));
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_TranslucentBackground);
    setAccessibleRole(this, QAccessible::PopupMenu);
    // A fallback name; openPopover replaces it when the opener or the menu has one.
    if (!m_items.empty()) setAccessibleName(m_items.front().label);
    int y = kPadding;
    for (int i = 0; i < static_cast<int>(m_items.size()); ++i) {
        auto* row = new PopoverRow(m_items[i], this, i);
        m_rows.push_back(row);
        // The width stays 0 for now, because the shared width is known only when every row exists
        // and sizeHint can measure them all.
        row->setGeometry(kPadding, y, 0, row->naturalHeight());
        y += row->naturalHeight();
    }
    const QSize size = sizeHint();
    resize(size);
    for (QWidget* row : m_rows) row->resize(size.width() - 2 * kPadding, row->height());
}

// Gives null for an index outside the rows, which setActiveRow relies on when no row is active.
QWidget* PopoverPanel::row(int index) const {
    return index >= 0 && index < static_cast<int>(m_rows.size()) ? m_rows[index] : nullptr;
}

QSize PopoverPanel::sizeHint() const {
    double widest = 0;
    int height = 2 * kPadding;
    for (QWidget* widget : m_rows) {
        // The cast holds because the constructor puts nothing but PopoverRow objects into m_rows.
        auto* row = static_cast<PopoverRow*>(widget);
        widest = std::max(widest, row->naturalWidth());
        height += row->naturalHeight();
    }
    // A widest row of 183 makes 195 and is raised to 232. One of 400 makes 412 and is cut to 320,
    // where the row elides its text.
    const int width = std::clamp(static_cast<int>(std::ceil(widest)) + 2 * kPadding, kMinWidth, kMaxWidth);
    return {width + 2 * kShadowRoom, height};
}

void PopoverPanel::setActiveRow(int row) {
    if (row == m_active) return;
    if (auto* old = static_cast<PopoverRow*>(this->row(m_active))) old->setActive(false);
    m_active = row;
    if (auto* now = static_cast<PopoverRow*>(this->row(m_active))) now->setActive(true);
}

void PopoverPanel::keyPressEvent(QKeyEvent* event) {
    const int count = static_cast<int>(m_items.size());
    if (event->key() == Qt::Key_Escape) {
        m_route.dismiss();
        return;
    }
    // Comes after Escape, so an empty panel can still be closed, and before the arrows, whose
    // remainder by count would divide by zero.
    if (count == 0) {
        event->ignore();
        return;
    }
    switch (event->key()) {
        case Qt::Key_Down:
            // The arrows wrap around: with three rows, Down from 2 gives 3 % 3 = 0, and Up from 0
            // gives 2 % 3 = 2. With no active row, Down starts at the first and Up at the last.
            setActiveRow(m_active < 0 ? 0 : (m_active + 1) % count);
            return;
        case Qt::Key_Up:
            setActiveRow(m_active < 0 ? count - 1 : (m_active + count - 1) % count);
            return;
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Space:
            // With no active row there is nothing to pick, and the key is ignored below so that it
            // can travel on to the parent.
            if (m_active >= 0) {
                m_route.pop(m_items[m_active].value);
                return;
            }
            break;
        default:
            break;
    }
    event->ignore();
}

void PopoverPanel::paintEvent(QPaintEvent*) {
    const AppTheme& theme = appThemeOf(this);
    const bool dark = theme.brightness == Brightness::dark;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Half a pixel in on each side, so the 1 px outline lies wholly inside the widget and is not
    // cut at its edge.
    const QRectF panel = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(panel, 14, 14);
    painter.fillPath(path, dark ? theme.colors.raised : theme.surface);
    painter.setPen(QPen(theme.colors.line, 1));
    painter.drawPath(path);
}

namespace {

void PopoverRow::mouseReleaseEvent(QMouseEvent* event) {
    // Letting go outside the row picks nothing. Inside, the row is made active first because
    // Return picks the active row, and the click is then sent as that key so that both kinds of
    // pick share one path.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
        m_panel->setActiveRow(m_index);
        QKeyEvent pick(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QCoreApplication::sendEvent(m_panel, &pick);
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

// The panel's shadow, painted on the invisible barrier under it.
class PanelShadow : public QWidget {
public:
    PanelShadow(QWidget* barrier, QWidget* panel) : QWidget(barrier), m_panel(panel) {
        // The shadow covers the whole barrier, so without this it would take the clicks meant for
        // the barrier.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setGeometry(barrier->rect());
        // It is created after the panel and would otherwise be stacked above it.
        lower();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        if (!m_panel || !m_panel->isVisible()) return;
        const bool dark = appThemeOf(this).brightness == Brightness::dark;
        QPainter painter(this);
        paintShadow(painter, QRectF(m_panel->geometry()), 14, withOpacity(Qt::black, dark ? 0.45 : 0.12), QPointF(0, 8),
                    24);
    }

private:
    QPointer<QWidget> m_panel;
};

// Fades the panel in and scales it from 0.96 about its corner nearest the opener, unless reduced;
// no animation object otherwise.
void fadeIn(QWidget* panel, QPoint opener) {
    if (Motion::reduced(panel->parentWidget())) return;
    const QRect full = panel->geometry();
    // The corner stays fixed while the panel grows. QRect's right() and bottom() are the last
    // pixel inside, hence the + 1: at x 100 with width 232, right() is 331 and the edge is 332.
    const QPoint corner(
        std::abs(opener.x() - full.left()) <= std::abs(opener.x() - full.right()) ? full.left() : full.right() + 1,
        std::abs(opener.y() - full.top()) <= std::abs(opener.y() - full.bottom()) ? full.top() : full.bottom() + 1);
    auto* effect = new QGraphicsOpacityEffect(panel);
    effect->setOpacity(0);
    panel->setGraphicsEffect(effect);
    auto* animation = new QVariantAnimation(panel);
    animation->setDuration(140);
    animation->setStartValue(0.0);
    animation->setEndValue(1.0);
    animation->setEasingCurve(Motion::easeOutCubic());
    const auto apply = [panel, effect, full, corner](double t) {
        effect->setOpacity(t);
        const double scale = 0.96 + 0.04 * t;
        const QPointF from(corner);
        // Pulls the top left towards the fixed corner. With that corner at x 332 and a full left
        // of 100, the first frame starts at 332 - 232 * 0.96 = 109.28.
        const QPointF topLeft = from + (QPointF(full.topLeft()) - from) * scale;
        panel->setGeometry(QRectF(topLeft, QSizeF(full.size()) * scale).toAlignedRect());
        panel->parentWidget()->update();  // the shadow beneath follows
    };
    // Sets the first frame at once, so the panel is not painted opaque and full size before the
    // animation's first step.
    apply(0);
    QObject::connect(animation, &QVariantAnimation::valueChanged, panel,
                     [apply](const QVariant& value) { apply(value.toDouble()); });
    QObject::connect(animation, &QVariantAnimation::finished, panel, [panel, animation, full] {
        // The steps use toAlignedRect, which rounds outward, so the exact rectangle is put back
        // here.
        panel->setGeometry(full);
        // This deletes the effect that apply writes to, so it has to wait until the last value has
        // been delivered. The panel then paints directly again.
        panel->setGraphicsEffect(nullptr);
        animation->deleteLater();
    });
    animation->start();
}

// Places the panel for a point in the barrier's coordinates: starting at the point, or ending at
// it when it would pass the edge less 8, then clamped 8 px inside.
QPoint placeAt(QSize panel, QSize room, QPoint at) {
    int left = at.x();
    if (left + panel.width() > room.width() - kEdge) left = at.x() - panel.width();
    int top = at.y();
    if (top + panel.height() > room.height() - kEdge) top = at.y() - panel.height();
    // The lower bound is applied last, so a panel larger than the room keeps its left and top
    // edges at 8 and runs over on the far sides.
    left = std::max(kEdge, std::min(left, room.width() - kEdge - panel.width()));
    top = std::max(kEdge, std::min(top, room.height() - kEdge - panel.height()));
    return {left, top};
}

// Where a panel goes, and the point it opens from (both in the barrier's coordinates).
struct PanelPlace {
    QPoint topLeft;
    QPoint opener;
};

QCoro::Task<std::optional<QVariant>> openPopover(QWidget* context, std::vector<PopoverItem> items,
                                                 std::function<PanelPlace(QWidget* barrier, QSize panel)> place,
                                                 QPointer<QWidget> anchor, QString name) {
    return showOverlayRoute(
        context,
        [items = std::move(items), place = std::move(place), anchor, name](DialogRoute& route) -> QWidget* {
            QWidget* barrier = route.barrier();
            auto* panel = new PopoverPanel(items, route, barrier);
            // Named by its opener or the menu's title when there is one.
            if (!name.isEmpty()) panel->setAccessibleName(name);
            const PanelPlace placed = place(barrier, panel->size());
            panel->move(placed.topLeft);
            new PanelShadow(barrier, panel);
            if (anchor) {
                // A menu does not outlive its anchor. With the route as the receiver, the
                // connection goes away when the route does.
                QObject::connect(anchor.data(), &QObject::destroyed, &route, &DialogRoute::dismiss);
            }
            // Comes after the move, because fadeIn takes the current geometry as the final one.
            fadeIn(panel, placed.opener);
            return panel;
        },
        true, OverlayPlacement::free);
}

}  // namespace

QCoro::Task<std::optional<QVariant>> showPopoverMenuAt(QWidget* context, std::vector<PopoverItem> items, QPoint at,
                                                       QString title) {
    return openPopover(
        context, std::move(items),
        [at](QWidget* barrier, QSize panel) {
            // The point comes in global coordinates. Once mapped, it serves both to place the
            // panel and to choose the corner it grows from.
            const QPoint local = barrier->mapFromGlobal(at);
            return PanelPlace{placeAt(panel, barrier->size(), local), local};
        },
        nullptr, std::move(title));
}

QCoro::Task<std::optional<QVariant>> showPopoverMenu(QWidget* anchor, std::vector<PopoverItem> items) {
    // The anchor must not be null on entry, as its name is read below. The placing function holds
    // it through this guard and falls back to the window's origin if it has gone by then.
    QPointer<QWidget> guard = anchor;
    return openPopover(
        anchor, std::move(items),
        [guard](QWidget* barrier, QSize panel) {
            // mapTo needs an ancestor as its target, so the position goes through the barrier's
            // window, which must also contain the anchor.
            const QPoint corner = guard ? guard->mapTo(barrier->window(), QPoint(0, 0)) : QPoint();
            const QPoint local = barrier->mapFrom(barrier->window(), corner);
            // At the anchor's left edge, moved in where that would run past the right one.
            const int x = std::max(kEdge, std::min(local.x(), barrier->width() - kEdge - panel.width()));
            // The panel ends 8 px above the anchor: at y 500 a 200 px panel starts at 292. At y
            // 100 that would be -108, so it starts at 8 and may cover the anchor.
            return PanelPlace{QPoint(x, std::max(kEdge, local.y() - kEdge - panel.height())), local};
        },
        guard, anchor->accessibleName());
}

bool isTouchPlatform(const QWidget* context) {
    // One marked ancestor is enough; a nearer widget with the property set to false does not end
    // the search.
    for (const QWidget* at = context; at; at = at->parentWidget()) {
        if (at->property(kTouchPlatformProperty).toBool()) return true;
    }
    return false;
}

QCoro::Task<std::optional<QVariant>> showAppMenu(QWidget* context, std::optional<QPoint> at,
                                                 std::vector<SheetAction> actions, QString title) {
    // Touch wins even when a point is given, and without a point there is nowhere to put a panel,
    // so both cases use the sheet.
    if (isTouchPlatform(context) || !at) return showActionSheet(context, std::move(actions), std::move(title));
    std::vector<PopoverItem> items;
    for (const SheetAction& action : actions) {
        // Subtitle and trailing text are left unset, so these rows have a single line with at most
        // an icon and a check.
        PopoverItem item;
        item.value = action.value;
        item.icon = action.icon;
        item.label = action.label;
        item.checked = action.selected;
        item.destructive = action.destructive;
        item.key = action.key;
        items.push_back(std::move(item));
    }
    return showPopoverMenuAt(context, std::move(items), *at, std::move(title));
}

}  // namespace vorblen
