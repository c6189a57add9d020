/*
 * Paints and measures the standard widgets from the application's theme, on top of Qt's Fusion
 * style. The drawing and measuring overrides look up the theme for the widget they are given,
 * handle the elements they know and hand the others to QProxyStyle. A button carries its kind and
 * an optional label colour as dynamic properties, which the setters here write and the paint code
 * reads back. Painting and measuring share margins, gaps and fonts, so a number changed in one
 * usually has to change in the other. installAppStyle makes the style the application's.
 */
#include "app/ui/app_style.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QStyleFactory>
#include <QStyleOption>
#include <QTabBar>
#include <QToolButton>
#include <QtMath>

#include "app/ui/app_theme.h"

namespace vorblen {

namespace {

// Indicators are painted one pixel inside this size, so the visible box is 16 px. Check box and
// radio rows are kept at least 6 px taller than it.
constexpr int kIndicatorSize = 18;
constexpr int kRadioSize = 18;
constexpr int kFocusRingWidth = 2;
constexpr int kLineEditFocusBorder = 2;
constexpr int kMenuItemHeight = 34;
// Drawing and sizing both add 6 to this, the side inset of the row's highlight, so a menu text
// starts 18 px from the edge. Change both places together.
constexpr int kMenuItemPadding = 12;
constexpr int kTabPadding = 14;
constexpr int kTabHeight = 36;
// The painted bar. sizeFromContents adds 4, which makes a horizontal progress bar 8 px high.
constexpr int kProgressThickness = 4;
constexpr int kIconSize = 20;

// Replaces the alpha, it does not scale it: a colour at 0.2 given 0.5 ends at 0.5. Callers that
// want to scale multiply by alphaF() first.
QColor styleAlpha(QColor color, double alpha) {
    color.setAlphaF(static_cast<float>(alpha));
    return color;
}

// A disabled control gets no state at all, so it shows no overlay. State_On counts as pressed,
// which keeps the pressed look on a checked button. State_Off wins over State_Sunken: an unchecked
// check box held down carries both and is not pressed here.
ControlStates statesOf(const QStyleOption* option) {
    const bool enabled = option->state & QStyle::State_Enabled;
    return ControlStates{
        enabled && (option->state & (QStyle::State_Sunken | QStyle::State_On)) && !(option->state & QStyle::State_Off),
        enabled && (option->state & QStyle::State_MouseOver), enabled && (option->state & QStyle::State_HasFocus)};
}

QPainterPath rounded(const QRectF& rect, double radius) {
    QPainterPath path;
    // The radius is capped at half the shorter side, so small shapes become pills: a progress fill
    // 2 px wide and 4 px high with radius 2 is drawn with radius 1.
    const double r = qMin(radius, qMin(rect.width(), rect.height()) / 2);
    path.addRoundedRect(rect, r, r);
    return path;
}

// The focus ring every focusable control shows: the accent, outside its shape.
void drawFocusRing(QPainter* painter, const AppTheme& theme, const QRectF& shape, double radius) {
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setBrush(Qt::NoBrush);
    painter->setPen(QPen(styleAlpha(theme.colors.accent, 0.9), kFocusRingWidth));
    // The shape grows by half the pen's width, 1 px at each side. The 2 px pen is centred on that
    // path, so the ring runs from the shape's edge to 2 px outside it. The radius grows by the
    // same 1 px to keep the corners parallel.
    const double inset = -kFocusRingWidth / 2.0;
    painter->drawPath(rounded(shape.adjusted(inset, inset, -inset, -inset), radius + kFocusRingWidth / 2.0));
    painter->restore();
}

// The result refers into the theme, so it is good only as long as the theme is. The outlined kind
// leaves the switch and shares the final return with values outside the enumeration.
const ButtonStyle& buttonStyleOf(const AppTheme& theme, ButtonKind kind) {
    switch (kind) {
        case ButtonKind::filled:
            return theme.components.filledButton;
        case ButtonKind::text:
            return theme.components.textButton;
        case ButtonKind::icon:
            return theme.components.iconButton;
        case ButtonKind::outlined:
            break;
    }
    return theme.components.outlinedButton;
}

// The inverse of nameOfKind. An unknown or empty name gives outlined, so a button that had no kind
// set is an outlined one. A new kind must be added to both functions, or it reads back as
// outlined.
ButtonKind kindOfName(const QString& name) {
    if (name == QLatin1String("filled")) return ButtonKind::filled;
    if (name == QLatin1String("text")) return ButtonKind::text;
    if (name == QLatin1String("icon")) return ButtonKind::icon;
    return ButtonKind::outlined;
}

const char* nameOfKind(ButtonKind kind) {
    switch (kind) {
        case ButtonKind::filled:
            return "filled";
        case ButtonKind::text:
            return "text";
        case ButtonKind::icon:
            return "icon";
        case ButtonKind::outlined:
            break;
    }
    return "outlined";
}

// The theme's foreground at 38% opacity. It serves disabled text as well as the fills and borders
// of disabled indicators.
QColor disabledOf(const AppTheme& theme) {
    return styleAlpha(theme.scheme.onSurface, 0.38);
}

// Paints from back to front: shadow, fill, border, state overlay, focus ring. The body is inset by
// kButtonMargin to leave room for the shadow and the ring; sizeFromContents adds the same margin
// at both sides.
void drawButtonBody(QPainter* painter, const AppTheme& theme, ButtonKind kind, const QStyleOption* option) {
    const ButtonStyle& style = buttonStyleOf(theme, kind);
    const bool enabled = option->state & QStyle::State_Enabled;
    const ControlStates states = statesOf(option);
    const QRectF body = QRectF(option->rect)
                            .adjusted(AppStyle::kButtonMargin, AppStyle::kButtonMargin, -AppStyle::kButtonMargin,
                                      -AppStyle::kButtonMargin);
    const QPainterPath shape = rounded(body, style.radius);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    if (kind == ButtonKind::filled && enabled) {
        const FilledButtonStyle& filled = theme.components.filledButton;
        // Pressing sets the elevation to 0, so the loop draws no shadow and the button looks
        // pushed down.
        const double elevation = states.pressed ? 0 : states.hovered ? filled.elevationHovered : filled.elevation;
        // A soft shadow in the margin below: a few widening layers of the shadow colour.
        for (int layer = 1; layer <= qRound(elevation); ++layer) {
            // Each layer is fainter, lower and wider than the last. With elevation 3 the layers
            // take 0.35, 0.175 and about 0.117 of the shadow's alpha, move down 0.6, 1.2 and 1.8
            // px, and widen by 0.3, 0.6 and 0.9 px at each side.
            painter->setBrush(styleAlpha(filled.shadow, filled.shadow.alphaF() * 0.35 / layer));
            painter->drawPath(
                rounded(body.translated(0, layer * 0.6).adjusted(-layer * 0.3, 0, layer * 0.3, 0), style.radius));
        }
        // Pressed, the fill is flat; otherwise it runs from the gradient's top colour down to the
        // same background.
        if (states.pressed) {
            painter->setBrush(filled.background);
        } else {
            QLinearGradient gradient(body.topLeft(), body.bottomLeft());
            gradient.setColorAt(0, filled.gradientTop);
            gradient.setColorAt(1, filled.background);
            painter->setBrush(gradient);
        }
        painter->drawPath(shape);
    } else if (style.background.isValid() && style.background.alpha() > 0 && kind != ButtonKind::filled) {
        // Filled buttons are excluded by the condition, so a disabled one has no fill: just its
        // border, if the style has one, and the label in the disabled colour.
        painter->setBrush(style.background);
        painter->drawPath(shape);
    }
    if (style.border.isValid() && style.borderWidth > 0) {
        painter->setBrush(Qt::NoBrush);
        painter->setPen(QPen(enabled ? style.border : styleAlpha(theme.scheme.onSurface, 0.12), style.borderWidth));
        // A pen is centred on its path. Moving the path in by half the width keeps the whole
        // stroke inside the body: a 1 px border is drawn on a path 0.5 px in, with the radius 0.5
        // smaller.
        const double half = style.borderWidth / 2;
        painter->drawPath(rounded(body.adjusted(half, half, -half, -half), style.radius - half));
        // The overlay below is drawn with the same painter and would otherwise get the border's
        // outline too.
        painter->setPen(Qt::NoPen);
    }
    // Laid over the fill and the border, so one overlay colour per style serves the hovered,
    // focused and pressed looks.
    const QColor overlay = overlayColor(style.overlayBase, states);
    if (overlay.alpha() > 0) {
        painter->setBrush(overlay);
        painter->drawPath(shape);
    }
    painter->restore();
    // After the restore, because the ring sets up and restores a painter state of its own. It
    // follows the body, not the widget's rectangle, and so lies in the margin.
    if (option->state & QStyle::State_HasFocus) drawFocusRing(painter, theme, body, style.radius);
}

QColor buttonForeground(const AppTheme& theme, ButtonKind kind, const QStyleOption* option) {
    if (!(option->state & QStyle::State_Enabled)) return disabledOf(theme);
    return buttonStyleOf(theme, kind).foreground;
}

// Used for painting the label and for measuring it in sizeFromContents. If the two fonts differed,
// labels could be cut off or sit in too much space.
QFont buttonFont(const AppTheme& theme, ButtonKind kind) {
    return theme.fontFor(buttonStyleOf(theme, kind).label);
}

}  // namespace

// Stored as a dynamic property, so any QAbstractButton can have a kind without a subclass. Font,
// padding and minimum size depend on the kind, hence the new layout as well as the repaint. The
// button must not be null.
void setButtonKind(QAbstractButton* button, ButtonKind kind) {
    button->setProperty(kButtonKindProperty, QString::fromLatin1(nameOfKind(kind)));
    button->updateGeometry();
    button->update();
}

// Overrides the kind's label colour while the button is enabled; a disabled button keeps the
// disabled colour. The size does not depend on it, so a repaint is enough.
void setButtonForeground(QAbstractButton* button, const QColor& color) {
    button->setProperty(kButtonForegroundProperty, color);
    button->update();
}

// Accepts null, since a style may be asked to draw without a widget; the answer is then outlined.
ButtonKind buttonKindOf(const QWidget* button) {
    return button ? kindOfName(button->property(kButtonKindProperty).toString()) : ButtonKind::outlined;
}

// QProxyStyle takes ownership of the Fusion style, which serves what the overrides below don't
// handle.
AppStyle::AppStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {
    setObjectName(QStringLiteral("vorblen-style"));
}

void AppStyle::polish(QWidget* widget) {
    QProxyStyle::polish(widget);
    // Hover changes a control's overlay, so the controls that have one repaint on it.
    if (qobject_cast<QAbstractButton*>(widget) || qobject_cast<QTabBar*>(widget) ||
        widget->inherits("QAbstractSlider") || qobject_cast<QLineEdit*>(widget)) {
        widget->setAttribute(Qt::WA_Hover);
    }
    if (widget->inherits("QTipLabel")) {
        // The tip's padding is 10 x 6: the frame gives 6 all round, these the rest at the sides.
        widget->setContentsMargins(4, 0, 4, 0);
    }
}

void AppStyle::unpolish(QWidget* widget) {
    QProxyStyle::unpolish(widget);
}

// A case that returns replaces Fusion's drawing completely, even when it draws nothing; leaving
// the switch lets Fusion draw. The widget may be null, so its properties are read behind a check.
void AppStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                             const QWidget* widget) const {
    const AppTheme& theme = appThemeOf(widget);
    const bool enabled = option->state & State_Enabled;
    switch (element) {
        case PE_PanelButtonCommand:
        case PE_PanelButtonBevel:
            drawButtonBody(painter, theme, buttonKindOf(widget), option);
            return;
        case PE_PanelButtonTool:
            // Tool buttons are drawn as icon buttons whatever kind property they carry.
            drawButtonBody(painter, theme, ButtonKind::icon, option);
            return;
        case PE_FrameFocusRect:
            // Every control draws its own ring around its shape.
            return;
        case PE_IndicatorCheckBox: {
            const auto& check = theme.components.checkBox;
            // An 18 px indicator leaves a 16 px box.
            const QRectF box = QRectF(option->rect).adjusted(1, 1, -1, -1);
            // The partly checked state is filled like the checked one; the two differ in the mark
            // drawn on top.
            const bool on = option->state & (State_On | State_NoChange);
            painter->save();
            painter->setRenderHint(QPainter::Antialiasing);
            const QColor overlay = overlayColor(theme.scheme.onSurface, statesOf(option));
            // The overlay shows on an empty box. On a checked one the opaque part of the fill
            // would cover it, so it is not drawn.
            if (overlay.alpha() > 0 && !on) {
                painter->setPen(Qt::NoPen);
                painter->setBrush(overlay);
                painter->drawPath(rounded(box, check.radius));
            }
            if (on) {
                painter->setPen(Qt::NoPen);
                painter->setBrush(enabled ? check.fill : disabledOf(theme));
                painter->drawPath(rounded(box, check.radius));
                painter->setPen(QPen(check.check, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
                painter->setBrush(Qt::NoBrush);
                if (option->state & State_NoChange) {
                    // Partly checked: a dash, 8 px long in a 16 px box before its round ends.
                    painter->drawLine(QPointF(box.left() + 4, box.center().y()),
                                      QPointF(box.right() - 4, box.center().y()));
                } else {
                    QPainterPath mark;
                    // The tick is given in fractions of the box so that it scales. For a 16 px box
                    // at (1, 1) it goes from (4.84, 9.32) down to (7.88, 12.2) and up to (13.32,
                    // 6.12).
                    mark.moveTo(box.left() + box.width() * 0.24, box.top() + box.height() * 0.52);
                    mark.lineTo(box.left() + box.width() * 0.43, box.top() + box.height() * 0.70);
                    mark.lineTo(box.left() + box.width() * 0.77, box.top() + box.height() * 0.32);
                    painter->drawPath(mark);
                }
            } else {
                painter->setBrush(Qt::NoBrush);
                painter->setPen(QPen(enabled ? check.border : disabledOf(theme), check.borderWidth));
                // Half the border's width inwards, so the outline's outer edge matches the filled
                // box and checking doesn't change the size.
                const double half = check.borderWidth / 2;
                painter->drawPath(rounded(box.adjusted(half, half, -half, -half), check.radius - half));
            }
            painter->restore();
            if (option->state & State_HasFocus) drawFocusRing(painter, theme, box, check.radius);
            return;
        }
        case PE_IndicatorRadioButton: {
            const auto& radio = theme.components.radio;
            const QRectF box = QRectF(option->rect).adjusted(1, 1, -1, -1);
            const bool on = option->state & State_On;
            painter->save();
            painter->setRenderHint(QPainter::Antialiasing);
            const QColor overlay = overlayColor(theme.scheme.onSurface, statesOf(option));
            if (overlay.alpha() > 0) {
                painter->setPen(Qt::NoPen);
                painter->setBrush(overlay);
                painter->drawEllipse(box);
            }
            // One colour for ring and dot; being disabled takes precedence over being selected.
            const QColor colour = !enabled ? disabledOf(theme) : on ? radio.selected : radio.unselected;
            painter->setBrush(Qt::NoBrush);
            painter->setPen(QPen(colour, 2));
            // The 2 px pen on a circle 1 px in touches the box's edge from inside.
            painter->drawEllipse(box.adjusted(1, 1, -1, -1));
            if (on) {
                painter->setPen(Qt::NoPen);
                painter->setBrush(colour);
                // The dot is inset by 28% at each side: 4.48 px in a 16 px box, which leaves a dot
                // about 7 px across.
                const double inset = box.width() * 0.28;
                painter->drawEllipse(box.adjusted(inset, inset, -inset, -inset));
            }
            painter->restore();
            // Half the width as radius turns the rounded rectangle of the focus ring into a
            // circle.
            if (option->state & State_HasFocus) drawFocusRing(painter, theme, box, box.width() / 2);
            return;
        }
        case PE_PanelLineEdit: {
            // A field that lives in a face of its own (a settings row's): no panel here.
            if (widget && widget->property(kFieldBareProperty).toBool()) return;
            const auto& field = theme.components.textField;
            const QRectF body = QRectF(option->rect);
            const bool focused = option->state & State_HasFocus;
            const bool error = widget && widget->property(kFieldErrorProperty).toBool();
            painter->save();
            painter->setRenderHint(QPainter::Antialiasing);
            painter->setPen(Qt::NoPen);
            painter->setBrush(enabled ? field.fill : styleAlpha(field.fill, 0.5));
            const QPainterPath shape = rounded(body, field.radius);
            painter->drawPath(shape);
            // Focus suppresses the hover tint, as the underline already marks the field.
            if (enabled && (option->state & State_MouseOver) && !focused) {
                painter->setBrush(theme.hover);
                painter->drawPath(shape);
            }
            // The underline: accent when focused, the error colour on an error; kept inside the
            // rounded shape so its ends follow the corners.
            double width = 0;
            QColor colour;
            // An error is tested first, so a focused field with an error keeps the error colour
            // and focus changes just the line's width. With neither, the width stays 0 and no line
            // is drawn.
            if (error) {
                width = focused ? field.focusedErrorBorderWidth : field.errorBorderWidth;
                colour = field.error;
            } else if (focused) {
                width = field.focusedBorderWidth;
                colour = field.focusedBorder;
            }
            if (width > 0) {
                // The clip ends with the restore below; drawing added after it would be cut to the
                // field's shape.
                painter->setClipPath(shape);
                painter->fillRect(QRectF(body.left(), body.bottom() - width, body.width(), width), colour);
            }
            painter->restore();
            return;
        }
        case PE_FrameLineEdit:
            // PE_PanelLineEdit has painted the whole field, so a frame here would add a second
            // edge. pixelMetric gives line edits a frame width of 0 to match.
            return;
        case PE_PanelTipLabel: {
            const auto& tip = theme.components.tooltip;
            painter->save();
            painter->setRenderHint(QPainter::Antialiasing);
            painter->setPen(Qt::NoPen);
            // A tooltip is a window of its own outside every scope: its palette is the theme's
            // (the root sets it), so the colour comes from there.
            painter->setBrush(option->palette.color(QPalette::ToolTipBase));
            painter->drawPath(rounded(option->rect, tip.radius));
            painter->restore();
            return;
        }
        case PE_PanelMenu:
        case PE_FrameMenu: {
            const auto& menu = theme.components.menu;
            painter->save();
            painter->setRenderHint(QPainter::Antialiasing);
            // Half a pixel inwards puts a 1 px border on the middle of the pixel row, where it
            // stays sharp: the stroke then covers 0 to 1 instead of -0.5 to 0.5.
            const QRectF area = QRectF(option->rect).adjusted(0.5, 0.5, -0.5, -0.5);
            // The same rounded shape serves both elements: the panel fills it without a pen, the
            // frame strokes it without a brush.
            painter->setPen(element == PE_FrameMenu ? QPen(menu.border, menu.borderWidth) : QPen(Qt::NoPen));
            painter->setBrush(element == PE_PanelMenu ? QBrush(option->palette.color(QPalette::Window)) : Qt::NoBrush);
            painter->drawPath(rounded(area, menu.radius));
            painter->restore();
            return;
        }
        case PE_FrameTabBarBase:
        case PE_FrameTabWidget:
            // Tabs stand without a base line or a frame around the pages.
            return;
        case PE_IndicatorTabTear:
            return;
        default:
            break;
    }
    QProxyStyle::drawPrimitive(element, option, painter, widget);
}

// As in drawPrimitive, a return replaces Fusion's drawing. An option of the wrong type fails its
// cast and goes to Fusion instead.
void AppStyle::drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                           const QWidget* widget) const {
    const AppTheme& theme = appThemeOf(widget);
    const bool enabled = option->state & State_Enabled;
    switch (element) {
        case CE_PushButtonBevel:
            // Goes straight to the panel, which paints the body with its states and focus ring in
            // one step.
            drawPrimitive(PE_PanelButtonCommand, option, painter, widget);
            return;
        case CE_PushButtonLabel: {
            const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option);
            if (!button) break;
            const ButtonKind kind = buttonKindOf(widget);
            const QVariant given = widget ? widget->property(kButtonForegroundProperty) : QVariant();
            // The button's own colour counts just while it is enabled, so a disabled button can't
            // look active through it.
            const QColor colour = given.isValid() && (option->state & QStyle::State_Enabled)
                                      ? given.value<QColor>()
                                      : buttonForeground(theme, kind, option);
            painter->save();
            painter->setFont(buttonFont(theme, kind));
            painter->setPen(colour);
            QRect area = button->rect;
            if (!button->icon.isNull()) {
                // An unset icon size falls back to 20 px. sizeFromContents makes the same choice,
                // which keeps the measured and the painted width equal.
                const QSize iconSize = button->iconSize.isValid() ? button->iconSize : QSize(kIconSize, kIconSize);
                const QPixmap pixmap = button->icon.pixmap(iconSize, painter->device()->devicePixelRatioF(),
                                                           enabled ? QIcon::Normal : QIcon::Disabled);
                // Includes the 8 px gap, so icon and text are centred as one block. With a 20 px
                // icon, a 50 px text and the centre at 100, the block is 78 px wide: the icon
                // starts at 61 and the text at 89. Without text there is no gap and the icon is
                // centred alone.
                const int textWidth =
                    button->text.isEmpty() ? 0 : painter->fontMetrics().horizontalAdvance(button->text) + 8;
                const int x = area.center().x() - (iconSize.width() + textWidth) / 2;
                // QRect::center() rounds down for an even height, which the 1 makes up for: in a
                // row 36 px high the centre is 17, and 17 - 10 + 1 = 8 leaves 8 px above and below
                // a 20 px icon.
                painter->drawPixmap(QPoint(x, area.center().y() - iconSize.height() / 2 + 1), pixmap);
                area.setLeft(x + iconSize.width() + 8);
                if (!button->text.isEmpty()) {
                    painter->drawText(area, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextShowMnemonic, button->text);
                }
            } else {
                painter->drawText(area, Qt::AlignCenter | Qt::TextShowMnemonic, button->text);
            }
            painter->restore();
            return;
        }
        case CE_CheckBoxLabel:
        case CE_RadioButtonLabel: {
            const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option);
            if (!button) break;
            painter->save();
            painter->setPen(enabled ? theme.scheme.onSurface : disabledOf(theme));
            // TextShowMnemonic reads an ampersand as the mark of a shortcut letter instead of
            // drawing it. The font stays the one the painter already has.
            painter->drawText(button->rect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextShowMnemonic, button->text);
            painter->restore();
            return;
        }
        case CE_ProgressBarGroove:
        case CE_ProgressBarContents:
        case CE_ProgressBar: {
            const auto* bar = qstyleoption_cast<const QStyleOptionProgressBar*>(option);
            if (!bar) break;
            const auto& progress = theme.components.progress;
            // The 0.5 goes from a pixel row's number to its middle. In a bar 9 px high the centre
            // row is 4, so the 4 px track runs from 2.5 to 6.5.
            const QRectF track = QRectF(bar->rect.left(), bar->rect.center().y() - kProgressThickness / 2.0 + 0.5,
                                        bar->rect.width(), kProgressThickness);
            painter->save();
            painter->setRenderHint(QPainter::Antialiasing);
            painter->setPen(Qt::NoPen);
            painter->setBrush(progress.linearTrack);
            painter->drawPath(rounded(track, kProgressThickness / 2.0));
            painter->setBrush(enabled ? progress.color : disabledOf(theme));
            // Equal limits are Qt's sign for a busy bar; taking them first also keeps the division
            // below from dividing by zero.
            if (bar->maximum == bar->minimum) {
                // Busy without a known end: a third of the track.
                painter->drawPath(rounded(QRectF(track.left(), track.top(), track.width() / 3, track.height()),
                                          kProgressThickness / 2.0));
            } else {
                // A range of 0 to 200 with progress 50 fills 0.25 of the track. The bounds matter
                // because the progress can lie below the minimum, as it does after
                // QProgressBar::reset(); that gives 0 and no fill.
                const double fraction =
                    qBound(0.0, double(bar->progress - bar->minimum) / double(bar->maximum - bar->minimum), 1.0);
                if (fraction > 0) {
                    painter->drawPath(
                        rounded(QRectF(track.left(), track.top(), track.width() * fraction, track.height()),
                                kProgressThickness / 2.0));
                }
            }
            painter->restore();
            return;
        }
        case CE_ProgressBarLabel:
            // No percentage is painted; subElementRect gives the label an empty rectangle as well.
            return;
        case CE_TabBarTabShape: {
            const auto* tab = qstyleoption_cast<const QStyleOptionTab*>(option);
            if (!tab) break;
            const auto& tabs = theme.components.tabs;
            // 2 px free at each side. sizeFromContents adds those 4 px to the tab's width.
            const QRectF body = QRectF(tab->rect).adjusted(2, 2, -2, -2);
            painter->save();
            painter->setRenderHint(QPainter::Antialiasing);
            painter->setPen(Qt::NoPen);
            const bool selected = tab->state & State_Selected;
            if (selected) {
                // The shadow must come before the indicator, which covers all of it but the edge
                // that sticks out.
                if (tabs.indicatorShadow.alpha() > 0) {
                    painter->setBrush(tabs.indicatorShadow);
                    painter->drawPath(
                        rounded(body.translated(tabs.shadowOffset).adjusted(-0.5, 0, 0.5, 0.5), tabs.indicatorRadius));
                }
                painter->setBrush(tabs.indicator);
                painter->drawPath(rounded(body, tabs.indicatorRadius));
            }
            ControlStates states = statesOf(option);
            // A press gets no overlay of its own on a tab; hover and focus still do.
            states.pressed = false;
            const QColor overlay = overlayColor(tabs.overlayBase, states);
            if (overlay.alpha() > 0) {
                painter->setBrush(overlay);
                painter->drawPath(rounded(body, tabs.indicatorRadius));
            }
            painter->restore();
            if (tab->state & State_HasFocus) drawFocusRing(painter, theme, body, body.height() / 2);
            return;
        }
        case CE_TabBarTabLabel: {
            const auto* tab = qstyleoption_cast<const QStyleOptionTab*>(option);
            if (!tab) break;
            const auto& tabs = theme.components.tabs;
            painter->save();
            painter->setFont(theme.fontFor(tabs.label));
            // Disabled first, then selected: a selected tab in a disabled bar has the disabled
            // colour.
            painter->setPen(!enabled                        ? disabledOf(theme)
                            : (tab->state & State_Selected) ? tabs.selectedLabel
                                                            : tabs.unselectedLabel);
            // The text alone is centred in the tab; sizeFromContents likewise measures just the
            // text.
            painter->drawText(tab->rect, Qt::AlignCenter | Qt::TextShowMnemonic, tab->text);
            painter->restore();
            return;
        }
        case CE_MenuItem: {
            const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option);
            if (!item) break;
            const auto& menu = theme.components.menu;
            if (item->menuItemType == QStyleOptionMenuItem::Separator) {
                // A 1 px line in the middle row. In the 9 px that sizeFromContents gives a
                // separator, that leaves 4 px above and 4 below.
                painter->fillRect(QRect(item->rect.left(), item->rect.center().y(), item->rect.width(), 1),
                                  theme.colors.line);
                return;
            }
            painter->save();
            painter->setRenderHint(QPainter::Antialiasing);
            // The highlight stays 6 px from the menu's sides and 1 px from the rows above and
            // below, so neighbouring highlights don't touch.
            const QRectF row = QRectF(item->rect).adjusted(6, 1, -6, -1);
            // A disabled item can be selected with the keyboard, but gets no highlight.
            if ((item->state & State_Selected) && enabled) {
                painter->setPen(Qt::NoPen);
                painter->setBrush(theme.hover);
                painter->drawPath(rounded(row, 8));
            }
            // 18 px at each side: the highlight's inset of 6 plus 12 of padding inside it.
            QRect text = item->rect.adjusted(kMenuItemPadding + 6, 0, -kMenuItemPadding - 6, 0);
            if (!item->icon.isNull()) {
                const QPixmap pixmap =
                    item->icon.pixmap(QSize(kIconSize, kIconSize), painter->device()->devicePixelRatioF(),
                                      enabled ? QIcon::Normal : QIcon::Disabled);
                // The same correction as for a button's icon: in a row 34 px high the centre is
                // 16, and 16 - 10 + 1 = 7 leaves 7 px above and below.
                painter->drawPixmap(QPoint(text.left(), text.center().y() - kIconSize / 2 + 1), pixmap);
                // Icon and gap take 30 px, the amount that sizeFromContents adds for an item with
                // an icon.
                text.setLeft(text.left() + kIconSize + 10);
            }
            painter->setFont(theme.fontFor(menu.text));
            painter->setPen(enabled ? menu.foreground : disabledOf(theme));
            QString label = item->text;
            // Qt separates a menu item's shortcut from its label with a tab. "Copy\tCtrl+C" has it
            // at index 4: "Ctrl+C" is drawn muted at the right, then the label is cut to "Copy"
            // and drawn at the left.
            const qsizetype tab = label.indexOf(QLatin1Char('\t'));
            if (tab >= 0) {
                painter->setPen(enabled ? theme.colors.muted : disabledOf(theme));
                painter->drawText(text, Qt::AlignRight | Qt::AlignVCenter, label.mid(tab + 1));
                // The label below must not take over the muted colour of the shortcut.
                painter->setPen(enabled ? menu.foreground : disabledOf(theme));
                label.truncate(tab);
            }
            painter->drawText(text, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextShowMnemonic, label);
            if (item->checkType != QStyleOptionMenuItem::NotCheckable && item->checked) {
                painter->setPen(QPen(theme.colors.accent, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
                // The tick hangs on a point 6 px inside the text's right edge and reaches from 12
                // px to 1 px before it. sizeFromContents reserves 24 px for a checkable item,
                // ticked or not, so the menu's width doesn't change with the state.
                const QPointF c(text.right() - 6, text.center().y());
                QPainterPath mark;
                mark.moveTo(c + QPointF(-6, 0));
                mark.lineTo(c + QPointF(-2, 4));
                mark.lineTo(c + QPointF(5, -4));
                painter->drawPath(mark);
            }
            painter->restore();
            return;
        }
        case CE_MenuEmptyArea:
        case CE_MenuVMargin:
        case CE_MenuHMargin:
            // The menu's panel has already filled these areas.
            return;
        default:
            break;
    }
    QProxyStyle::drawControl(element, option, painter, widget);
}

void AppStyle::drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                                  const QWidget* widget) const {
    const AppTheme& theme = appThemeOf(widget);
    const bool enabled = option->state & State_Enabled;
    switch (control) {
        case CC_Slider: {
            const auto* slider = qstyleoption_cast<const QStyleOptionSlider*>(option);
            // Only horizontal sliders are drawn here. subControlRect makes the same distinction,
            // so a vertical one has both its drawing and its geometry from Fusion.
            if (!slider || slider->orientation != Qt::Horizontal) break;
            const auto& style = theme.components.slider;
            // The geometry comes from subControlRect, so a change there moves the painted track
            // and thumb with it.
            const QRect handle = subControlRect(CC_Slider, slider, SC_SliderHandle, widget);
            const QRect groove = subControlRect(CC_Slider, slider, SC_SliderGroove, widget);
            // Half a pixel on, to the middle of the centre row; the track, the halo and the thumb
            // are all centred on it.
            const double y = groove.center().y() + 0.5;
            const QRectF track(groove.left(), y - style.trackHeight / 2, groove.width(), style.trackHeight);
            const double x = handle.center().x() + 0.5;
            painter->save();
            painter->setRenderHint(QPainter::Antialiasing);
            painter->setPen(Qt::NoPen);
            painter->setBrush(enabled ? style.inactive : styleAlpha(style.inactive, 0.5));
            painter->drawPath(rounded(track, style.trackHeight / 2));
            painter->setBrush(enabled ? style.active : disabledOf(theme));
            // The active part ends under the thumb's centre, so its rounded end is hidden by the
            // thumb.
            painter->drawPath(
                rounded(QRectF(track.left(), track.top(), x - track.left(), track.height()), style.trackHeight / 2));
            // The halo appears on hover, focus or a press and is painted before the thumb, which
            // then lies on top of it.
            const bool active = enabled && (slider->state & (State_MouseOver | State_HasFocus | State_Sunken));
            if (active) {
                painter->setBrush(style.overlay);
                painter->drawEllipse(QPointF(x, y), style.overlayRadius, style.overlayRadius);
            }
            painter->setBrush(enabled ? style.thumb : disabledOf(theme));
            painter->drawEllipse(QPointF(x, y), style.thumbRadius, style.thumbRadius);
            if (slider->state & State_HasFocus) {
                painter->setBrush(Qt::NoBrush);
                painter->setPen(QPen(styleAlpha(theme.colors.accent, 0.9), kFocusRingWidth));
                // With a 2 px pen at 3 px from the thumb, the ring covers 2 to 4 px outside its
                // edge and leaves a gap between the two.
                painter->drawEllipse(QPointF(x, y), style.thumbRadius + 3, style.thumbRadius + 3);
            }
            painter->restore();
            return;
        }
        case CC_ScrollBar: {
            const auto* bar = qstyleoption_cast<const QStyleOptionSlider*>(option);
            if (!bar) break;
            const auto& style = theme.components.scrollBar;
            const QRect handle = subControlRect(CC_ScrollBar, bar, SC_ScrollBarSlider, widget);
            painter->save();
            painter->setRenderHint(QPainter::Antialiasing);
            painter->setPen(Qt::NoPen);
            QColor thumb = style.thumb;
            // Dragging strengthens the thumb more than hovering does: an alpha of 0.4 becomes 0.72
            // while held and 0.56 under the mouse. The cap at 1.0 keeps a nearly opaque thumb
            // within the range of an alpha. The track itself is not painted.
            if (bar->state & State_Sunken && bar->activeSubControls & SC_ScrollBarSlider) {
                thumb = styleAlpha(thumb, qMin(1.0, thumb.alphaF() * 1.8));
            } else if (bar->state & State_MouseOver) {
                thumb = styleAlpha(thumb, qMin(1.0, thumb.alphaF() * 1.4));
            }
            painter->setBrush(thumb);
            // With nothing to scroll the bar stays empty, although subControlRect then gives the
            // handle the full length.
            if (bar->maximum > bar->minimum) painter->drawPath(rounded(handle, style.radius));
            painter->restore();
            return;
        }
        default:
            break;
    }
    QProxyStyle::drawComplexControl(control, option, painter, widget);
}

// Sets where the parts of scroll bars and horizontal sliders lie; drawComplexControl and
// hitTestComplexControl ask here, so what is seen and what reacts to the mouse come from one
// calculation.
QRect AppStyle::subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl sub,
                               const QWidget* widget) const {
    if (control == CC_ScrollBar) {
        const auto* bar = qstyleoption_cast<const QStyleOptionSlider*>(option);
        if (bar) {
            // No arrow buttons: the groove is the whole bar.
            const QRect area = bar->rect;
            const bool horizontal = bar->orientation == Qt::Horizontal;
            const int length = horizontal ? area.width() : area.height();
            const int range = bar->maximum - bar->minimum;
            const int minimum = pixelMetric(PM_ScrollBarSliderMin, bar, widget);
            // The handle's share of the bar is the page's share of the content. With limits 0 and
            // 300, a page of 100 and a bar of 200 px it is 100 * 200 / 400 = 50 px. The product is
            // computed in 64 bits, since a large page times the length could overflow an int.
            // Without a range the handle fills the bar.
            int handleLength = range > 0 ? int(qint64(bar->pageStep) * length / (range + bar->pageStep)) : length;
            // Long content would shrink the handle too far to grab: limits 0 and 9900 with a page
            // of 100 give 2 px on a 200 px bar, raised to the minimum of 32. On a bar shorter than
            // that the minimum drops to the bar's length, which keeps the lower bound from passing
            // the upper one.
            handleLength = qBound(qMin(minimum, length), handleLength, length);
            // The handle travels over what it leaves free. In the example above with 50 px,
            // position 150 of 300 over 150 px gives 75: the part before the handle is 0 to 75, the
            // handle 75 to 125 and the part after it 125 to 200.
            const int start = sliderPositionFromValue(bar->minimum, bar->maximum, bar->sliderPosition,
                                                      length - handleLength, bar->upsideDown);
            switch (sub) {
                case SC_ScrollBarSlider:
                    return horizontal ? QRect(area.left() + start, area.top(), handleLength, area.height())
                                      : QRect(area.left(), area.top() + start, area.width(), handleLength);
                case SC_ScrollBarGroove:
                    return area;
                case SC_ScrollBarAddPage:
                    return horizontal ? QRect(area.left() + start + handleLength, area.top(),
                                              length - start - handleLength, area.height())
                                      : QRect(area.left(), area.top() + start + handleLength, area.width(),
                                              length - start - handleLength);
                case SC_ScrollBarSubPage:
                    return horizontal ? QRect(area.left(), area.top(), start, area.height())
                                      : QRect(area.left(), area.top(), area.width(), start);
                default:
                    // The arrow buttons and the other parts are empty, so they take neither space
                    // nor clicks.
                    return QRect();
            }
        }
    }
    if (control == CC_Slider) {
        const auto* slider = qstyleoption_cast<const QStyleOptionSlider*>(option);
        if (slider && slider->orientation == Qt::Horizontal) {
            const auto& style = appThemeOf(widget).components.slider;
            // The groove is shortened by the halo's radius at both ends, so the halo fits inside
            // the widget at the lowest and highest value. With a reach of 10, a slider 200 px wide
            // has a groove of 180 px from 10 to 190. A widget narrower than two radii gets a width
            // of 0, not a negative one.
            const int reach = qRound(style.overlayRadius);
            const QRect area = slider->rect;
            const QRect groove(area.left() + reach, area.center().y() - 1, qMax(0, area.width() - 2 * reach), 3);
            switch (sub) {
                case SC_SliderGroove:
                    return groove;
                case SC_SliderHandle: {
                    // The value's place on the groove is the handle's centre: 50 of 0 to 100 on
                    // that groove is 10 + 90 = 100, and the handle reaches 10 px to either side of
                    // it.
                    const int x = groove.left() + sliderPositionFromValue(slider->minimum, slider->maximum,
                                                                          slider->sliderPosition, groove.width(),
                                                                          slider->upsideDown);
                    return QRect(x - reach, area.center().y() - reach, 2 * reach, 2 * reach);
                }
                default:
                    // Other parts, such as the tick marks, are left to Fusion.
                    break;
            }
        }
    }
    return QProxyStyle::subControlRect(control, option, sub, widget);
}

QStyle::SubControl AppStyle::hitTestComplexControl(ComplexControl control, const QStyleOptionComplex* option,
                                                   const QPoint& point, const QWidget* widget) const {
    if (control == CC_ScrollBar) {
        // The three areas don't overlap and cover the whole bar, so a point on it finds exactly
        // one of them. The groove is left out because it is the whole bar and would match wherever
        // the pages do.
        for (const SubControl sub : {SC_ScrollBarSlider, SC_ScrollBarAddPage, SC_ScrollBarSubPage}) {
            if (subControlRect(control, option, sub, widget).contains(point)) return sub;
        }
        return SC_None;
    }
    return QProxyStyle::hitTestComplexControl(control, option, point, widget);
}

QRect AppStyle::subElementRect(SubElement element, const QStyleOption* option, const QWidget* widget) const {
    switch (element) {
        case SE_LineEditContents: {
            // The surrounding face provides the padding for a bare field.
            if (widget && widget->property(kFieldBareProperty).toBool()) return option->rect;
            // With a padding of 12 the rectangle moves in by 10, and Qt's own 2 px bring the text
            // to 12. The vertical padding is not applied here: it is part of the height from
            // sizeFromContents, in which the line edit centres its text.
            const auto& field = appThemeOf(widget).components.textField;
            // Qt adds two pixels of its own at each side of the text.
            return option->rect.adjusted(qRound(field.padding.left()) - 2, 0, -qRound(field.padding.right()) + 2, 0);
        }
        case SE_PushButtonFocusRect:
            // drawButtonBody draws the focus ring, so Qt's focus rectangle gets no area.
            return QRect();
        case SE_ProgressBarGroove:
        case SE_ProgressBarContents:
            // The whole rectangle; drawControl works out the thin track inside it.
            return option->rect;
        case SE_ProgressBarLabel:
            return QRect();
        default:
            break;
    }
    return QProxyStyle::subElementRect(element, option, widget);
}

// The counterpart of drawControl: gaps, icon sizes and fonts must be the ones used there, or
// content is cut off or stands off centre.
QSize AppStyle::sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                                 const QWidget* widget) const {
    const AppTheme& theme = appThemeOf(widget);
    switch (type) {
        case CT_PushButton: {
            const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option);
            if (!button) break;
            const ButtonKind kind = buttonKindOf(widget);
            const ButtonStyle& style = buttonStyleOf(theme, kind);
            const QFontMetricsF metrics(buttonFont(theme, kind));
            double width = button->text.isEmpty() ? 0 : metrics.horizontalAdvance(button->text);
            double height = metrics.height();
            if (!button->icon.isNull()) {
                const QSize iconSize = button->iconSize.isValid() ? button->iconSize : QSize(kIconSize, kIconSize);
                // The 8 px gap counts just when there is both an icon and a text, as in the
                // drawing.
                width += iconSize.width() + (button->text.isEmpty() ? 0 : 8);
                height = qMax(height, double(iconSize.height()));
            }
            // The minimum applies to the body with its padding. A 20 px icon, the gap and a 50 px
            // text make 78; with a padding of 16 at each side that is 110, and a larger minimum
            // would win.
            width = qMax(width + 2 * style.padding.width(), style.minimumSize.width());
            height = qMax(height + 2 * style.padding.height(), style.minimumSize.height());
            // Rounded up, so a fraction of a pixel doesn't cut the text. The margin comes on top
            // of the minimum, as it lies outside the body.
            return QSize(qCeil(width), qCeil(height)) + QSize(2 * kButtonMargin, 2 * kButtonMargin);
        }
        case CT_LineEdit: {
            const auto& field = theme.components.textField;
            const QFontMetricsF metrics(theme.fontFor(theme.text.bodyMedium));
            // Qt's width is widened by the padding, but its height is ignored: that comes from the
            // theme's text style, so fields with different fonts have equal heights.
            return QSize(size.width() + qRound(field.padding.left() + field.padding.right()),
                         qCeil(metrics.height() + field.padding.top() + field.padding.bottom()));
        }
        case CT_ProgressBar: {
            const auto* bar = qstyleoption_cast<const QStyleOptionProgressBar*>(option);
            if (bar && bar->state & State_Horizontal) return QSize(size.width(), kProgressThickness + 4);
            break;
        }
        case CT_TabBarTab: {
            const auto* tab = qstyleoption_cast<const QStyleOptionTab*>(option);
            if (!tab) break;
            const QFontMetricsF metrics(theme.fontFor(theme.components.tabs.label));
            // The padding lies inside the painted body, whose 2 px insets are the extra 4. A text
            // 40 px wide gives a tab of 72 and a body of 68, with 14 px at each side of the text.
            return QSize(qCeil(metrics.horizontalAdvance(tab->text)) + 2 * kTabPadding + 4, kTabHeight);
        }
        case CT_MenuItem: {
            const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option);
            if (!item) break;
            if (item->menuItemType == QStyleOptionMenuItem::Separator) return QSize(size.width(), 9);
            const QFontMetricsF metrics(theme.fontFor(theme.components.menu.text));
            QString label = item->text;
            int extra = 0;
            if (const qsizetype tab = label.indexOf(QLatin1Char('\t')); tab >= 0) {
                // The shortcut's width plus a gap of 24 px that keeps it away from the label.
                extra = qCeil(metrics.horizontalAdvance(label.mid(tab + 1))) + 24;
                label.truncate(tab);
            }
            int width = qCeil(metrics.horizontalAdvance(label)) + 2 * (kMenuItemPadding + 6) + extra;
            if (!item->icon.isNull()) width += kIconSize + 10;
            if (item->checkType != QStyleOptionMenuItem::NotCheckable) width += 24;
            // A label of 30 px with a shortcut of 40 needs 30 + 36 + 64 = 130 px, which the lower
            // bound raises to 160 so that menus with short labels don't get too narrow.
            return QSize(qMax(width, 160), kMenuItemHeight);
        }
        case CT_CheckBox:
        case CT_RadioButton: {
            const QSize base = QProxyStyle::sizeFromContents(type, option, size, widget);
            // Fusion works out the width from the indicator sizes and label spacing in
            // pixelMetric; the height is at least 24, which leaves 3 px above and below the
            // indicator.
            return QSize(base.width(), qMax(base.height(), kIndicatorSize + 6));
        }
        default:
            break;
    }
    return QProxyStyle::sizeFromContents(type, option, size, widget);
}

int AppStyle::pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const {
    const AppTheme& theme = appThemeOf(widget);
    switch (metric) {
        case PM_IndicatorWidth:
        case PM_IndicatorHeight:
            return kIndicatorSize;
        case PM_ExclusiveIndicatorWidth:
        case PM_ExclusiveIndicatorHeight:
            return kRadioSize;
        case PM_CheckBoxLabelSpacing:
        case PM_RadioButtonLabelSpacing:
            return 10;
        case PM_ScrollBarExtent:
            return qRound(theme.components.scrollBar.thickness);
        case PM_ScrollBarSliderMin:
            return 32;
        case PM_SliderThickness:
        case PM_SliderLength:
        case PM_SliderControlThickness:
            // The halo's diameter, the same size as the handle in subControlRect, so the slider is
            // high enough to show the halo whole.
            return qRound(2 * theme.components.slider.overlayRadius);
        case PM_ToolTipLabelFrameWidth:
            return 5;
        case PM_MenuVMargin:
            return qRound(theme.components.menu.verticalPadding);
        case PM_MenuHMargin:
            // The space beside the rows is part of each item: CE_MenuItem insets its highlight and
            // text itself.
            return 0;
        case PM_MenuPanelWidth:
            // Room for the menu's border, so the rows don't cover it.
            return 1;
        case PM_ButtonShiftHorizontal:
        case PM_ButtonShiftVertical:
            // A pressed button's label stays in place; the overlay and the missing shadow show the
            // press.
            return 0;
        case PM_DefaultFrameWidth:
            // The field's padding comes from subElementRect, and a frame width would be added to
            // it. Other widgets keep Fusion's frame.
            if (qobject_cast<const QLineEdit*>(widget)) return 0;
            break;
        case PM_TabBarTabHSpace:
            return 2 * kTabPadding;
        case PM_TabBarBaseOverlap:
            return 0;
        case PM_FocusFrameHMargin:
        case PM_FocusFrameVMargin:
            return kFocusRingWidth;
        case PM_SmallIconSize:
        case PM_ButtonIconSize:
            return kIconSize;
        case PM_ToolBarIconSize:
            return qRound(theme.components.appBar.iconSize);
        default:
            break;
    }
    return QProxyStyle::pixelMetric(metric, option, widget);
}

int AppStyle::styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                        QStyleHintReturn* returnData) const {
    const AppTheme& theme = appThemeOf(widget);
    switch (hint) {
        case SH_ToolTip_WakeUpDelay:
            // Qt expects milliseconds, and count() drops the unit, so the theme's wait must be
            // held in milliseconds.
            return static_cast<int>(theme.components.tooltip.wait.count());
        case SH_ToolTip_FallAsleepDelay:
            return 2000;
        case SH_ToolTip_Mask:
        case SH_Menu_Mask: {
            // Rounded corners without a compositor: the window is cut to its shape.
            auto* mask = qstyleoption_cast<QStyleHintReturnMask*>(returnData);
            // The mask is returned through returnData. If the caller passed none, or no option to
            // take the rectangle from, there is nothing to fill in and Fusion answers.
            if (!mask || !option) break;
            const double radius = hint == SH_Menu_Mask ? theme.components.menu.radius : theme.components.tooltip.radius;
            // toPolygon() rounds to whole pixels, as a window's region can't have soft edges. The
            // radius is the one the panel is painted with, so the cut follows the drawn corner.
            mask->region = QRegion(rounded(option->rect, radius).toFillPolygon().toPolygon());
            // A result other than 0 tells Qt to apply the region just filled in.
            return 1;
        }
        case SH_Menu_FlashTriggeredItem:
        case SH_Menu_FadeOutOnHide:
        case SH_Widget_Animate:
            return 0;
        case SH_Widget_Animation_Duration:
            return 0;
        case SH_UnderlineShortcut:
            return 0;
        case SH_ScrollBar_Transient:
            // Scroll bars stay visible and have their own space in the layout, instead of floating
            // over the content and fading out.
            return 0;
        case SH_ScrollBar_ContextMenu:
            return 0;
        case SH_FocusFrame_AboveWidget:
            return 1;
        case SH_TabBar_Alignment:
            return Qt::AlignLeft;
        default:
            break;
    }
    return QProxyStyle::styleHint(hint, option, widget, returnData);
}

// May be called again: if the style is still the application's, nothing happens. setStyle gives
// the application ownership and deletes the style it replaces. The QPointer turns null when that
// happens, so a later call makes a new style rather than comparing with a deleted one. Needs an
// existing QApplication to hold the style.
void installAppStyle() {
    static QPointer<AppStyle> installed;
    if (installed && QApplication::style() == installed.data()) return;
    auto* style = new AppStyle;
    installed = style;
    QApplication::setStyle(style);
}

}  // namespace vorblen
