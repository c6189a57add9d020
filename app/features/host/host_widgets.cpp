/*
 * Builds the labels, buttons, cards, dialog parts and page columns of the host pages, taking
 * colours from the theme found through the parent widget. A page column is made in two steps:
 * pageColumn lays out the heading, the caller fills the column, and PageColumn::finish puts it
 * into the scroll area. The row card and section heading helpers also place what they make in the
 * caller's layout. Beside the builders stand a recursive walk that lists the Tab stops in layout
 * order and a coroutine that opens a dialog for one listed model.
 */
#include "app/features/host/host_widgets.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/host/host_controller.h"
#include "app/ui/app_dialog.h"
#include "app/ui/app_theme.h"
#include "app/ui/kit_paint.h"
#include "app/ui/page_heading.h"
#include "app/ui/readable.h"
#include "app/ui/section_label.h"
#include "app/ui/surface_card.h"

namespace vorblen {

// The tone wins over the style's own colour. With the normal tone the style's colour is used if it
// is valid, else onSurface.
QLabel* styledLabel(QWidget* parent, const QString& text, const TextStyle& style, LabelTone tone) {
    auto* label = new QLabel(text, parent);
    const AppTheme& theme = appThemeOf(parent);
    QColor color = style.color.isValid() ? style.color : theme.onSurface;
    if (tone == LabelTone::muted) color = theme.colors.muted;
    if (tone == LabelTone::warning) color = theme.colors.warning;
    // The colour of error text; colors.danger is the error container behind it.
    if (tone == LabelTone::danger) color = theme.error;
    applyTextStyle(label, theme, style, color);
    // Without this QLabel guesses the format, and a model name that looks like HTML would be drawn
    // as rich text.
    label->setTextFormat(Qt::PlainText);
    return label;
}

QPushButton* keyedButton(QWidget* parent, ButtonKind kind, const QString& text, const QString& key, AppIcon icon) {
    auto* button = new QPushButton(text, parent);
    setButtonKind(button, kind);
    if (!key.isEmpty()) button->setObjectName(key);
    button->setAccessibleName(text);
    if (icon != AppIcon::none) {
        const AppTheme& theme = appThemeOf(parent);
        // The ink is painted into the icon here, so it follows the kind passed in: onAccent on a
        // filled button, accent on the others.
        const QColor ink = kind == ButtonKind::filled ? theme.onAccent : theme.colors.accent;
        button->setIcon(QIcon(appIcon(icon, ink, 18, parent ? parent->devicePixelRatioF() : 1.0)));
    }
    return button;
}

QWidget* dividerLine(QWidget* parent) {
    auto* line = new QWidget(parent);
    line->setFixedHeight(1);
    // Makes the plain widget fill its one pixel of height with the palette's Window colour set
    // below.
    line->setAutoFillBackground(true);
    QPalette palette = line->palette();
    palette.setColor(QPalette::Window, appThemeOf(parent).divider);
    line->setPalette(palette);
    return line;
}

QWidget* addRowCard(QVBoxLayout* layout, QWidget* pane, const std::vector<QWidget*>& rows, const QString& key) {
    auto* card = new SurfaceCard({.key = key}, pane);
    card->body()->setSpacing(0);
    // Only a kept row clears the flag, so the rows a, null, b give a, divider, b, and a leading
    // null leaves no divider at the top.
    bool first = true;
    for (QWidget* row : rows) {
        if (!row) continue;
        if (!first) card->body()->addWidget(dividerLine(card));
        first = false;
        row->setParent(card);
        card->body()->addWidget(row);
    }
    layout->addWidget(card);
    return card;
}

void addSectionHeading(QVBoxLayout* layout, QWidget* pane, const QString& text) {
    layout->addSpacing(6);
    layout->addWidget(new SectionLabel(text, QMargins(4, 0, 4, 0), pane));
}

namespace {

void collectInLayoutOrder(QWidget* widget, QList<QWidget*>& into);

void collectLayoutItems(QLayout* layout, QList<QWidget*>& into) {
    // Spacers are neither widget nor layout, so they match no branch and are passed over.
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        if (QWidget* child = item->widget()) {
            collectInLayoutOrder(child, into);
        } else if (QLayout* inner = item->layout()) {
            collectLayoutItems(inner, into);
        }
    }
}

void collectInLayoutOrder(QWidget* widget, QList<QWidget*>& into) {
    // A hidden widget takes its whole subtree out of the list. Disabled widgets stay in.
    if (widget->isHidden()) return;
    // TabFocus is one bit of the policy: StrongFocus (11) contains it, ClickFocus (2) does not.
    if (widget->focusPolicy() & Qt::TabFocus) into << widget;
    if (QLayout* layout = widget->layout()) {
        collectLayoutItems(layout, into);
        return;
    }
    // Without a layout, as in a scroll area, the content is reached through the plain children.
    // Windows are left out, because a button's popup menu is its child too but is no stop on the
    // page.
    for (QObject* child : widget->children()) {
        if (auto* part = qobject_cast<QWidget*>(child); part && !part->isWindow()) collectInLayoutOrder(part, into);
    }
}

}  // namespace

QList<QWidget*> focusableInLayoutOrder(QWidget* widget) {
    QList<QWidget*> found;
    collectInLayoutOrder(widget, found);
    return found;
}

// The model is looked up once and copied into the builder, so the dialog is made from the values
// of this moment. The builder holds scope by reference, so the scope has to outlive it.
QCoro::Task<> showModelDialog(QWidget* context, AppScope& scope, QString modelId, ModelDialogMaker make) {
    const std::optional<LocalModel> model = scope.read(hostControllerProvider).state().model(modelId);
    if (!model) co_return;
    // Built on a line of its own: a capturing lambda in a statement with co_await is copied bit
    // for bit by the compiler (see completer.h).
    DialogBuilder builder = [&scope, model, make](DialogRoute& route) -> QWidget* {
        return make(scope, *model, route);
    };
    auto shown = showAppDialog(context, std::move(builder));
    co_await std::move(shown);
}

QToolButton* dialogCloseButton(QWidget* parent, const QString& key, const QString& label, DialogRoute* route) {
    auto* close = new QToolButton(parent);
    close->setObjectName(key);
    close->setAutoRaise(true);
    close->setToolTip(label);
    close->setAccessibleName(label);
    close->setIconSize(QSize(20, 20));
    close->setIcon(
        QIcon(appIcon(AppIcon::close, appThemeOf(parent).onSurfaceVariant, 20, parent->devicePixelRatioF())));
    // The guarded pointer makes a click do nothing once the route is gone.
    QObject::connect(close, &QToolButton::clicked, close, [route = QPointer<DialogRoute>(route)] {
        if (route) route->dismiss();
    });
    return close;
}

QScrollArea* dialogScrollArea(QWidget* parent, const QString& key, const QString& name) {
    auto* scroll = new QScrollArea(parent);
    scroll->setObjectName(key);
    scroll->setAccessibleName(name);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The area itself takes no focus, so Tab goes straight to the widgets in it.
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->viewport()->setAutoFillBackground(false);
    scroll->setAutoFillBackground(false);
    return scroll;
}

PageColumn pageColumn(QWidget* page, const QString& title, const QString& headingKey) {
    auto* scroll = new QScrollArea(page);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setFocusPolicy(Qt::NoFocus);
    auto* outer = new QVBoxLayout(page);
    // No margins out here: the column has its own, which scroll with the content and leave the
    // scroll bar at the page's edge.
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(scroll);
    auto* content = new QWidget(page);
    content->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(24, 20, 24, 28);
    column->setSpacing(14);
    auto* heading = new PageHeading(title, content);
    heading->setObjectName(headingKey);
    column->addWidget(heading);
    return {scroll, content, column};
}

// The scroll area is empty until this runs. setWidget takes ownership and deletes a widget set
// earlier, so call it once per page.
void PageColumn::finish() {
    scroll->setWidget(new Readable(content, scroll));
}

// Text has to come in through here: one given to setText directly is replaced by m_full at the
// next resize.
void OneLineLabel::setFullText(const QString& text) {
    m_full = text;
    setAccessibleName(text);
    elide();
}

// QLabel's own minimum follows the text on show, which would keep a layout from narrowing the
// label and so from cutting it shorter.
QSize OneLineLabel::minimumSizeHint() const {
    return {0, QLabel::minimumSizeHint().height()};
}

void OneLineLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    elide();
}

// Cuts from m_full each time and not from the text on show, so a label that grows gets its letters
// back.
void OneLineLabel::elide() {
    setText(fontMetrics().elidedText(m_full, Qt::ElideRight, qMax(0, width())));
}

StatusDot::StatusDot(QColor color, QWidget* parent) : QWidget(parent), m_color(color) {
    setFixedSize(10, 10);
}

void StatusDot::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(m_color);
    // The circle fills the size fixed in the constructor, so the two numbers change together.
    painter.drawEllipse(QRectF(0, 0, 10, 10));
}

}  // namespace vorblen
