/*
 * Builds bottom sheets from nested widgets and returns the user's choice through an awaitable
 * task. Options sit in a card, the card in a scrolling frame, and the frame in a surface that
 * paints the background; these levels derive their height from the given width, so text can wrap.
 * Both the action sheet and the choice sheet go through showSeaSheet, which passes a builder to
 * showOverlayRoute. A tap runs the option's handler, which pops the route with a value that ends
 * the wait. SeaStyle, where one is found, takes precedence over the app theme for many colours.
 */
#include "app/ui/sheets.h"

#include <QAccessible>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>
#include <chrono>
#include <memory>

#include "app/ui/app_theme.h"
#include "app/ui/balanced_text.h"
#include "app/ui/kit_paint.h"
#include "app/ui/motion.h"

namespace vorblen {

namespace {

using namespace std::chrono_literals;

constexpr int kSheetMaxWidth = 640;
constexpr double kTopRadius = 24;
constexpr int kHandleRoom = 22;  // the drag handle and the space around it

QColor mutedOf(const QWidget* widget) {
    if (const SeaStyle* sea = SeaStyle::of(widget)) return sea->muted;
    return appThemeOf(widget).onSurfaceVariant;
}

// The sheet's surface: the page background with rounded top corners and the drag handle, holding
// the frame. Announced as a dialog named by the frame's title.
class SheetSurface : public QWidget {
public:
    // Takes the frame over as a child, so Qt deletes it with the surface. The top margin must
    // equal the kHandleRoom that heightForWidth adds, or the frame would get the wrong height.
    SheetSurface(SheetFrame* frame, QWidget* parent) : QWidget(parent), m_frame(frame) {
        setObjectName(QStringLiteral("sheet"));
        setMaximumWidth(kSheetMaxWidth);
        setAttribute(Qt::WA_TranslucentBackground);
        setAccessibleRole(this, QAccessible::Dialog);
        setAccessibleName(frame->title());
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, kHandleRoom, 0, 0);
        frame->setParent(this);
        layout->addWidget(frame);
    }

    bool hasHeightForWidth() const override { return true; }
    // The side margins are zero, so the frame is measured at the full width: a frame 300 high
    // gives a surface of 322.
    int heightForWidth(int width) const override { return kHandleRoom + m_frame->heightForWidth(width); }

protected:
    void paintEvent(QPaintEvent*) override {
        const AppTheme& theme = appThemeOf(this);
        const SeaStyle* sea = SeaStyle::of(this);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        const QRectF box(rect());
        // The path runs one unit past the bottom edge, where the widget clips it, so antialiasing
        // leaves no soft line there. Only the top corners are curved.
        path.moveTo(box.left(), box.bottom() + 1);
        path.lineTo(box.left(), box.top() + kTopRadius);
        path.quadTo(box.topLeft(), QPointF(box.left() + kTopRadius, box.top()));
        path.lineTo(box.right() - kTopRadius, box.top());
        path.quadTo(box.topRight(), QPointF(box.right(), box.top() + kTopRadius));
        path.lineTo(box.right(), box.bottom() + 1);
        path.closeSubpath();
        painter.fillPath(path, sea ? sea->background : theme.components.bottomSheet.background);
        const QSizeF handle = theme.components.bottomSheet.handleSize;
        painter.setPen(Qt::NoPen);
        painter.setBrush(theme.components.bottomSheet.handle);
        painter.drawRoundedRect(QRectF((width() - handle.width()) / 2, 9, handle.width(), handle.height()), 2, 2);
    }

private:
    SheetFrame* m_frame;
};

}  // namespace

// Creates the two text widgets once, and setSpec then fills them in. Later specs reuse the same
// widgets, so the option can change while it is on screen.
SheetOption::SheetOption(SheetOptionSpec spec, QWidget* parent) : QWidget(parent) {
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    setMinimumHeight(54);  // layouts ask the layout, not heightForWidth
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(2);
    m_label = new QLabel(this);
    m_label->setObjectName(QStringLiteral("option-label"));
    m_label->setTextFormat(Qt::PlainText);
    m_label->setWordWrap(true);
    layout->addWidget(m_label);
    m_subtitle = new BalancedText(QString(), this);
    layout->addWidget(m_subtitle);
    setSpec(std::move(spec));
}

// Replaces the whole spec, including the tap handler, so a field left at its default goes back to
// that default. The object name is the exception: an empty key keeps the previous one.
void SheetOption::setSpec(SheetOptionSpec spec) {
    m_spec = std::move(spec);
    render();
}

void SheetOption::render() {
    if (!m_spec.key.isEmpty()) setObjectName(m_spec.key);
    const AppTheme& theme = appThemeOf(parentWidget() ? parentWidget() : this);
    // Room for what paintEvent draws beside the text: a 20 wide icon with a 14 gap, and a 12 gap
    // with a 22 wide mark. With both, each side margin is 18 + 34 = 52. Change these numbers
    // together with the rectangles in paintEvent.
    const double iconRoom = m_spec.icon == AppIcon::none ? 0 : 20 + 14;
    const double markRoom = m_spec.mark == SheetMark::none ? 0 : 12 + 22;
    layout()->setContentsMargins(static_cast<int>(18 + iconRoom), 12, static_cast<int>(18 + markRoom), 12);
    TextStyle label = theme.text.bodyLarge;
    label.size = 15;
    label.height = 1.35;
    // Only a selected radio row turns semibold; a row with a check mark keeps the normal weight.
    label.weight = m_spec.selected && m_spec.mark == SheetMark::radio ? 600 : 400;
    m_label->setText(m_spec.label);
    applyTextStyle(m_label, theme, label, m_spec.destructive ? theme.error : theme.onSurface);
    // Hiding the widget, rather than only emptying it, makes the layout drop its line and the
    // spacing above it.
    m_subtitle->setVisible(m_spec.subtitle.has_value());
    m_subtitle->setText(m_spec.subtitle.value_or(QString()));
    TextStyle small = theme.text.bodySmall;
    small.size = 12.5;
    small.height = 1.4;
    small.color = mutedOf(this);
    m_subtitle->setStyle(small);
    setAccessibleRole(this, m_spec.mark == SheetMark::radio ? QAccessible::RadioButton : QAccessible::MenuItem);
    setAccessibleName(m_spec.label);
    setAccessibleDescription(m_spec.subtitle.value_or(QString()));
    // A checked state is set only for rows that carry a mark, so plain actions are not presented
    // as something that can be on or off.
    if (m_spec.mark != SheetMark::none) setAccessibleChecked(this, m_spec.selected);
    // New text or margins can change the height, so the parent layout has to ask again. The
    // repaint is needed as well, because the icon, mark and washes are drawn straight from m_spec.
    updateGeometry();
    update();
}

// The floor of 54 matches the minimum height set in the constructor: content needing 40 still
// gives 54, while content needing 70 gives 70.
int SheetOption::heightForWidth(int width) const {
    return std::max(54, layoutHeightFor(layout(), width));
}

QSize SheetOption::sizeHint() const {
    return {320, heightForWidth(320)};
}

// Draws the washes, icon and mark; the texts are child widgets and appear on top of them.
void SheetOption::paintEvent(QPaintEvent*) {
    const AppTheme& theme = appThemeOf(this);
    const SeaStyle* sea = SeaStyle::of(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The washes stay inside the card's rounded corners and its outline.
    QPainterPath wash;
    wash.addRect(QRectF(rect()));
    // The card's shape, inset by its 1 pixel outline, is moved into this row's coordinates and
    // used to cut the wash. For a row at y 55 the shape starts at 1 - 55 = -54, so its rounded top
    // lies far above the row and only rows near the card's ends lose their corners. Under another
    // kind of parent the wash stays a plain rectangle.
    if (const auto* card = dynamic_cast<const SheetCard*>(parentWidget())) {
        const double radius = (sea ? 20 : 16) - 1;
        QPainterPath inside;
        inside.addRoundedRect(QRectF(card->rect()).adjusted(1, 1, -1, -1).translated(-QPointF(pos())), radius, radius);
        wash = wash.intersected(inside);
    }
    if (m_spec.selected && m_spec.mark == SheetMark::radio) {
        painter.fillPath(wash, sea ? sea->wash : theme.scheme.surfaceContainerHighest);
    }
    // Painted over the selection wash and nearly transparent, so a row that is both selected and
    // focused shows both.
    if (hasFocus()) painter.fillPath(wash, withOpacity(theme.onSurface, 0.06));
    const double middle = height() / 2.0;
    if (m_spec.icon != AppIcon::none) {
        paintAppIcon(painter, m_spec.icon, QRectF(18, middle - 10, 20, 20),
                     m_spec.destructive ? theme.error : mutedOf(this));
    }
    if (m_spec.mark == SheetMark::none) return;
    // Right aligned with the same 18 margin as the text: in a row 320 wide the mark spans 280 to
    // 302.
    const QRectF mark(width() - 18 - 22, middle - 11, 22, 22);
    // A selected row gets a filled disc with a check, whichever mark it uses. An unselected radio
    // gets an empty ring, and an unselected check draws nothing although its room stays reserved.
    if (m_spec.selected) {
        painter.setPen(Qt::NoPen);
        if (sea) {
            painter.setBrush(sea->accentGradient.in(mark));
        } else {
            painter.setBrush(theme.scheme.primary);
        }
        painter.drawEllipse(mark);
        paintAppIcon(painter, AppIcon::check, mark.adjusted(3.5, 3.5, -3.5, -3.5),
                     sea ? sea->onAccent : theme.scheme.onPrimary);
    } else if (m_spec.mark == SheetMark::radio) {
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(sea ? sea->outline : theme.outline, 1.5));
        // Inset by half the 1.5 pen width, so the ring's outer edge has the same size as the
        // filled disc.
        painter.drawEllipse(mark.adjusted(0.75, 0.75, -0.75, -0.75));
    }
}

void SheetOption::mouseReleaseEvent(QMouseEvent* event) {
    // Qt delivers the release to the widget that was pressed, even if the pointer has left it. The
    // bounds check therefore lets the user cancel a tap by dragging off the row.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && m_spec.onTap) {
        // A copy: the tap may give this option a new spec, which would destroy the running handler.
        const std::function<void()> tap = m_spec.onTap;
        tap();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

void SheetOption::keyPressEvent(QKeyEvent* event) {
    if ((event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
        m_spec.onTap) {
        // Copied for the same reason as in mouseReleaseEvent: the handler may replace m_spec while
        // it runs.
        const std::function<void()> tap = m_spec.onTap;
        tap();
        return;
    }
    if (event->key() == Qt::Key_Down || event->key() == Qt::Key_Up) {
        // Down moves forward and Up moves back along the focus chain, as Tab and Shift+Tab do.
        focusNextPrevChild(event->key() == Qt::Key_Down);
        return;
    }
    QWidget::keyPressEvent(event);
}

// Adopts the rows as children, so Qt deletes them. m_rows keeps plain pointers in display order
// for placing the dividers, so a row must not be deleted while the card can still paint.
SheetCard::SheetCard(std::vector<QWidget*> rows, QWidget* parent) : QWidget(parent), m_rows(std::move(rows)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The 1 pixel gap between rows is where paintEvent draws the divider.
    layout->setSpacing(1);
    for (QWidget* row : m_rows) {
        row->setParent(this);
        layout->addWidget(row);
    }
}

int SheetCard::heightForWidth(int width) const {
    return layoutHeightFor(layout(), width);
}

void SheetCard::paintEvent(QPaintEvent*) {
    const AppTheme& theme = appThemeOf(this);
    const SeaStyle* sea = SeaStyle::of(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double radius = sea ? 20 : 16;
    QPainterPath card;
    // The half pixel inset centres the 1 wide outline on whole pixels, which keeps it sharp and
    // inside the widget.
    card.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
    painter.fillPath(card, sea ? sea->glass : theme.surface);
    painter.setPen(QPen(sea ? sea->glassLine : theme.colors.line, 1));
    painter.drawPath(card);
    painter.setRenderHint(QPainter::Antialiasing, false);
    const QColor divider = sea ? sea->line : theme.colors.line;
    // Draws one divider fewer than there are rows. Writing the test as i + 1 < size also copes
    // with an empty card, where size - 1 would wrap around to a huge unsigned number.
    for (size_t i = 0; i + 1 < m_rows.size(); ++i) {
        // QRect::bottom() is the last row of pixels inside the rectangle, so one more is the gap.
        // A row at y 0 with height 54 ends at 53, its divider is at 54 and the next row starts at
        // 55.
        const int y = m_rows[i]->geometry().bottom() + 1;
        painter.fillRect(QRect(18, y, width() - 36, 1), divider);
    }
}

SheetLabel::SheetLabel(const QString& text, bool first, QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, first ? 0 : 16, 8, 8);
    auto* label = new QLabel(text, this);
    label->setTextFormat(Qt::PlainText);
    const AppTheme& theme = appThemeOf(parent);
    applyTextStyle(label, theme, theme.text.labelMedium.withWeight(600), mutedOf(parent));
    layout->addWidget(label);
}

// Puts an optional heading above a scrolling column and adopts the children into that column. With
// neither title nor message no heading is created, and heightForWidth allows for that.
SheetFrame::SheetFrame(const QString& title, const QString& message, std::vector<QWidget*> children, QWidget* parent)
    : QWidget(parent), m_title(title) {
    const AppTheme& theme = appThemeOf(parent);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 0, 16, 16);
    layout->setSpacing(0);
    if (!title.isEmpty() || !message.isEmpty()) {
        m_heading = new QWidget(this);
        auto* heading = new QVBoxLayout(m_heading);
        heading->setContentsMargins(0, 0, 0, 14);
        heading->setSpacing(4);
        if (!title.isEmpty()) {
            auto* label = new QLabel(title, m_heading);
            label->setObjectName(QStringLiteral("sheet-title"));
            label->setTextFormat(Qt::PlainText);
            label->setWordWrap(true);
            TextStyle style = theme.text.titleMedium;
            style.size = 17;
            style.weight = 700;
            applyTextStyle(label, theme, style, theme.onSurface);
            heading->addWidget(label);
        }
        if (!message.isEmpty()) {
            auto* text = new BalancedText(message, m_heading);
            text->setObjectName(QStringLiteral("sheet-message"));
            TextStyle style = theme.text.bodySmall;
            style.height = 1.5;
            style.color = mutedOf(parent);
            text->setStyle(style);
            heading->addWidget(text);
        }
        layout->addWidget(m_heading);
    }
    // The rows scroll under the fixed heading.
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("sheet-scroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    // The column follows the viewport's width, so long labels wrap instead of running off
    // sideways, where no scroll bar would reach them.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Keeps the scroll area itself out of keyboard navigation, so focus moves between the rows.
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->setAccessibleName(title);
    scroll->viewport()->setAutoFillBackground(false);
    m_column = new QWidget(scroll);
    m_column->setAutoFillBackground(false);
    auto* column = new QVBoxLayout(m_column);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    for (QWidget* child : children) {
        child->setParent(m_column);
        column->addWidget(child);
    }
    // Takes up spare height below the rows, so they stay at the top and are not stretched.
    column->addStretch(1);
    scroll->setWidget(m_column);
    // Repeated on purpose: QScrollArea::setWidget turns background filling on, which would cover
    // the surface painted behind.
    m_column->setAutoFillBackground(false);
    layout->addWidget(scroll, 1);
}

// Adds up the full content height, measuring the column directly because the scroll area would not
// report it. Width 360 leaves 328 inside the two 16 margins; a heading of 50 and rows of 220 then
// give 16 + 50 + 220 = 286. Given less height than this, the column scrolls.
int SheetFrame::heightForWidth(int width) const {
    const int inner = width - 32;
    int height = 16;
    if (m_heading) height += layoutHeightFor(m_heading->layout(), inner);
    return height + layoutHeightFor(m_column->layout(), inner);
}

// The builder receives the route so that its handlers can pop it. It may return null, in which
// case no surface is made and null is passed on to the overlay.
QCoro::Task<std::optional<QVariant>> showSeaSheet(QWidget* context, std::function<SheetFrame*(DialogRoute&)> builder) {
    return showOverlayRoute(
        context,
        [builder = std::move(builder)](DialogRoute& route) -> QWidget* {
            SheetFrame* frame = builder(route);
            if (!frame) return nullptr;
            return new SheetSurface(frame, route.barrier());
        },
        true, OverlayPlacement::bottom);
}

// Turns the actions into rows of a single card. Tapping one pops the route at once with that
// action's value, without the pause the choice sheet makes.
QCoro::Task<std::optional<QVariant>> showActionSheet(QWidget* context, std::vector<SheetAction> actions,
                                                     QString title) {
    return showSeaSheet(context, [actions = std::move(actions), title](DialogRoute& route) {
        std::vector<QWidget*> rows;
        for (const SheetAction& action : actions) {
            SheetOptionSpec spec;
            spec.icon = action.icon;
            spec.label = action.label;
            spec.subtitle = action.subtitle;
            spec.selected = action.selected;
            spec.destructive = action.destructive;
            // Radio is tested first, so a radio action keeps its ring when unselected. Other
            // actions show a check only when selected, and otherwise reserve no room for a mark.
            spec.mark = action.radio ? SheetMark::radio : action.selected ? SheetMark::check : SheetMark::none;
            spec.key = action.key;
            // The value is copied into the handler, which runs long after this builder has
            // returned. The route is held by reference and must still exist when the row is
            // tapped.
            spec.onTap = [&route, value = action.value] { route.pop(value); };
            rows.push_back(new SheetOption(std::move(spec), route.barrier()));
        }
        auto* card = new SheetCard(std::move(rows), route.barrier());
        return new SheetFrame(title, QString(), {card}, route.barrier());
    });
}

namespace {

// The choice sheet's rows and its one pick.
class ChoiceState : public QObject {
public:
    // Being a child of the route, the state lives on after the builder returns and is deleted
    // along with the route.
    ChoiceState(DialogRoute& route, ChoiceSheetSpec spec) : QObject(&route), m_route(&route), m_spec(std::move(spec)) {}

    // Creates blank options first, then lets render fill them all in, the same way a later pick
    // does. Call it once: a second call would append the options to m_rows again.
    std::vector<QWidget*> rows(QWidget* parent) {
        for (const auto& [value, label] : m_spec.options) {
            auto* row = new SheetOption({}, parent);
            m_rows.push_back({row, value, label});
        }
        render();
        std::vector<QWidget*> widgets;
        for (const Row& row : m_rows) widgets.push_back(row.widget);
        return widgets;
    }

private:
    struct Row {
        SheetOption* widget;
        QVariant value;
        QString label;
    };

    // Rebuilds all specs from m_spec.selected, so moving the choice clears the old mark and sets
    // the new one together. If no option equals the selected value, none is marked. A prefix
    // "sort" with the label "Name" gives the key "sort-Name".
    void render() {
        for (const Row& row : m_rows) {
            SheetOptionSpec spec;
            spec.label = row.label;
            spec.mark = SheetMark::radio;
            spec.selected = row.value == m_spec.selected;
            spec.key = QStringLiteral("%1-%2").arg(m_spec.keyPrefix, row.label);
            spec.onTap = [this, value = row.value] { pick(value); };
            row.widget->setSpec(std::move(spec));
        }
    }

    // By value: the render below replaces the handler that holds the caller's copy.
    void pick(QVariant value) {
        // The first pick wins: m_picking is never reset, so further taps during the wait change
        // nothing.
        if (m_picking || !m_route) return;
        m_picking = true;
        m_spec.selected = value;
        // Moves the mark before the route is popped, so the user sees the new choice during the
        // wait.
        render();
        const std::chrono::milliseconds wait = Motion::of(m_route->barrier(), 160ms);
        if (wait.count() == 0) {
            m_route->pop(QVariant::fromValue(Picked{value}));
            return;
        }
        // Passing this as context cancels the call if the state is destroyed first. The route may
        // also have been closed in the meantime, so it is checked again before popping.
        QTimer::singleShot(wait, this, [this, value] {
            if (m_route && m_route->isOpen()) m_route->pop(QVariant::fromValue(Picked{value}));
        });
    }

    QPointer<DialogRoute> m_route;
    ChoiceSheetSpec m_spec;
    std::vector<Row> m_rows;
    bool m_picking = false;
};

}  // namespace

// The builder can refer to spec because the parameter lives in this coroutine's frame across the
// co_await. ChoiceState takes its own copy.
QCoro::Task<std::optional<Picked>> showChoiceSheet(QWidget* context, ChoiceSheetSpec spec) {
    const std::optional<QVariant> answer = co_await showSeaSheet(context, [&spec](DialogRoute& route) {
        auto* state = new ChoiceState(route, spec);
        auto* card = new SheetCard(state->rows(route.barrier()), route.barrier());
        return new SheetFrame(spec.title, spec.message, {card}, route.barrier());
    });
    // Picks arrive wrapped in Picked, so closing without a choice gives nullopt, while an option
    // whose own value is an empty QVariant still counts as a choice.
    if (!answer || !answer->canConvert<Picked>()) co_return std::nullopt;
    co_return answer->value<Picked>();
}

}  // namespace vorblen
