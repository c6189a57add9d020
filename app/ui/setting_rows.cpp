/*
 * Builds setting rows from spec structs and redraws a row by building its body again.
 * SettingRow::setSpec stores the spec and render lays it out: in the touch form where SeaStyle::of
 * finds a style, in the desktop form elsewhere. SwitchRow and OptionRow turn their own specs into
 * a SettingRowSpec, with a fresh trailing control where one is needed, and hand it to that
 * setSpec. Controls report a wanted value through onChanged and go on showing the old one until
 * they are given a new one. The select list and the choice sheet run as detached coroutines that
 * check a QPointer after waiting.
 */
#include "app/ui/setting_rows.h"

#include <QAccessible>
#include <QEvent>
#include <QFontMetricsF>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <cmath>

#include "app/core/async/detach.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/app_dialog.h"
#include "app/ui/app_style.h"
#include "app/ui/app_theme.h"
#include "app/ui/balanced_text.h"
#include "app/ui/kit_paint.h"
#include "app/ui/sheets.h"

namespace vorblen {

namespace {

// The longest description, in QString's UTF-16 units, that touchSummary shows in the row itself; a
// longer one is reached through the information button.
constexpr int kSummaryLimit = 22;

// Falls back to the English texts when no localizations are found for the widget, so callers need
// no null check.
const AppLocalizations& settingTexts(const QWidget* context) {
    const AppLocalizations* found = AppLocalizations::of(context);
    return found ? *found : lookupAppLocalizations(AppLocale(QStringLiteral("en")));
}

// The touch form's information button: the full description in a sheet titled by the row.
class InfoButton : public QWidget {
public:
    InfoButton(QString title, QString description, QWidget* parent)
        : QWidget(parent), m_title(std::move(title)), m_description(std::move(description)) {
        setObjectName(QStringLiteral("row-info"));
        setFixedSize(30, 30);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
        setAccessibleRole(this, QAccessible::Button);
        setToolTip(settingTexts(parent).toolkitText(ToolkitLabel::moreInformation));
        setAccessibleName(toolTip());
    }

protected:
    void paintEvent(QPaintEvent*) override {
        const SeaStyle* sea = SeaStyle::of(this);
        QPainter painter(this);
        paintAppIcon(painter, AppIcon::info, QRectF(6, 6, 18, 18),
                     sea ? sea->muted : appThemeOf(this).onSurfaceVariant);
    }
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton) open();
    }
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return) {
            open();
            return;
        }
        QWidget::keyPressEvent(event);
    }

private:
    void open() {
        // The builder holds copies and not this: a render of the row deletes the button, and the
        // sheet's texts must not depend on it.
        const QString title = m_title;
        const QString description = m_description;
        detach(showSeaSheet(this,
                            [title, description](DialogRoute& route) {
                                auto* text = new BalancedText(description, route.barrier());
                                const AppTheme& theme = appThemeOf(route.barrier());
                                TextStyle style = theme.text.bodyMedium;
                                style.height = 1.6;
                                const SeaStyle* sea = SeaStyle::of(route.barrier());
                                style.color = sea ? sea->muted : theme.onSurfaceVariant;
                                text->setStyle(style);
                                return new SheetFrame(title, QString(), {text}, route.barrier());
                            }),
               QStringLiteral("row information"));
    }

    QString m_title;
    QString m_description;
};

// Key_Return is the main key and Key_Enter the keypad's; both count, as does Space.
bool isActivation(const QKeyEvent* event) {
    return event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
}

QLabel* styledLabel(const QString& text, const TextStyle& style, const QColor& color, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    // Plain text, so that a title or value containing markup characters is shown as written and
    // not interpreted.
    label->setTextFormat(Qt::PlainText);
    applyTextStyle(label, appThemeOf(parent), style, color);
    return label;
}

// A small tile for the touch form's icon: the off form of the touch look's tile.
class RowTile : public QWidget {
public:
    RowTile(AppIcon icon, QWidget* parent) : QWidget(parent), m_icon(icon) { setFixedSize(30, 30); }

protected:
    void paintEvent(QPaintEvent*) override {
        const SeaStyle* sea = SeaStyle::of(this);
        // The tile's colours come from the touch style alone; without one nothing is painted,
        // though the widget keeps its 30 px.
        if (!sea) return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setBrush(sea->tileGradient.in(QRectF(rect())));
        painter.setPen(QPen(sea->outline, 0.8));
        painter.drawEllipse(QRectF(rect()).adjusted(0.4, 0.4, -0.4, -0.4));
        // Centres the 16.2 px icon in the 30 px tile: 8.1 is half its size, 15 half the tile's.
        paintAppIcon(painter, m_icon, QRectF(15 - 8.1, 15 - 8.1, 16.2, 16.2), sea->tileIcon);
    }

private:
    AppIcon m_icon;
};

class IconMark : public QWidget {
public:
    IconMark(AppIcon icon, double size, QColor color, QWidget* parent)
        : QWidget(parent), m_icon(icon), m_size(size), m_color(color) {
        // Rounded up so that a fractional icon size is not cut at the right and bottom; the icon
        // itself is painted at the exact size.
        setFixedSize(static_cast<int>(std::ceil(size)), static_cast<int>(std::ceil(size)));
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        paintAppIcon(painter, m_icon, QRectF(0, 0, m_size, m_size), m_color);
    }

private:
    AppIcon m_icon;
    double m_size;
    QColor m_color;
};

// A segment of a SegmentedChoice: a button with checked and enabled states.
class Segment : public QWidget {
public:
    Segment(const QString& label, bool selected, bool enabled, std::function<void()> onTap, QWidget* parent)
        : QWidget(parent), m_label(label), m_selected(selected), m_onTap(std::move(onTap)) {
        setEnabled(enabled);
        setAttribute(Qt::WA_Hover);
        setFocusPolicy(enabled ? Qt::StrongFocus : Qt::NoFocus);
        if (enabled && !selected) setCursor(Qt::PointingHandCursor);
        setAccessibleRole(this, QAccessible::Button);
        setAccessibleName(label);
        setAccessibleChecked(this, selected);
        const AppTheme& theme = appThemeOf(parent);
        TextStyle style = fieldFaceTextStyle(parent).withWeight(selected ? 600 : 400);
        setFont(theme.fontFor(style));
        const double width = QFontMetricsF(font()).horizontalAdvance(label) + 24;
        // 12 px on each side of the text, and never narrower than 52: a 20 px label needs 44 and
        // gets 52, a 40.3 px label needs 64.3 and gets 65.
        setMinimumSize(std::max(52, static_cast<int>(std::ceil(width))), 30);
    }
    QSize sizeHint() const override { return minimumSize(); }

protected:
    void paintEvent(QPaintEvent*) override {
        const AppTheme& theme = appThemeOf(this);
        const bool dark = theme.brightness == Brightness::dark;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF box = QRectF(rect());
        if (m_selected) {
            if (!dark) paintShadow(painter, box, 7, withOpacity(Qt::black, 0.1), QPointF(0, 1), 3);
            QPainterPath path;
            path.addRoundedRect(box, 7, 7);
            painter.fillPath(path, dark ? withOpacity(theme.onSurface, 0.16) : theme.surface);
        } else if (underMouse() && isEnabled()) {
            QPainterPath path;
            path.addRoundedRect(box, 7, 7);
            painter.fillPath(path, withOpacity(theme.onSurface, 0.05));
        }
        if (hasFocus()) {
            painter.setPen(QPen(withOpacity(theme.colors.accent, 0.9), 1.5));
            painter.drawRoundedRect(box.adjusted(0.75, 0.75, -0.75, -0.75), 7, 7);
        }
        painter.setPen(!isEnabled() ? withOpacity(theme.onSurface, 0.38)
                       : m_selected ? theme.onSurface
                                    : theme.onSurfaceVariant);
        painter.setFont(font());
        painter.drawText(box, Qt::AlignCenter, m_label);
    }
    void mouseReleaseEvent(QMouseEvent* event) override {
        // The widget that was pressed also gets the release when the pointer has left it, so the
        // rect check lets the user cancel by dragging off.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) tap();
    }
    void keyPressEvent(QKeyEvent* event) override {
        if (isActivation(event)) {
            tap();
            return;
        }
        QWidget::keyPressEvent(event);
    }

private:
    void tap() {
        // The selected segment does nothing.
        if (!isEnabled() || m_selected || !m_onTap) return;
        m_onTap();
    }

    QString m_label;
    bool m_selected;
    std::function<void()> m_onTap;
};

// The select face's list: 36 px items, the current one checked, opened on it.
class DropList : public QWidget {
public:
    DropList(const OptionList& options, const QVariant& current, const QString& title, DialogRoute& route,
             QWidget* parent)
        : QWidget(parent), m_options(options), m_route(route) {
        setObjectName(QStringLiteral("drop-down"));
        setFocusPolicy(Qt::StrongFocus);
        setAccessibleRole(this, QAccessible::List);
        setAccessibleName(title);
        for (int i = 0; i < static_cast<int>(options.size()); ++i) {
            // The first of several equal values wins. With no match m_current stays -1: no row is
            // checked, and the arrow keys start from an end of the list.
            if (options[i].first == current && m_current < 0) m_current = i;
        }
        m_active = m_current;
        const AppTheme& theme = appThemeOf(parent);
        double widest = 0;
        for (const auto& option : options) {
            // Measured at weight 600, the weight of the current row, so that the wider text is the
            // one the list makes room for.
            const QFont font = theme.fontFor(fieldFaceTextStyle(parent).withWeight(600));
            widest = std::max(widest, QFontMetricsF(font).horizontalAdvance(option.second));
        }
        // Left margin 12, the text, a gap of 8, the 16 px check mark and right margin 12. A widest
        // label of 130.4 gives 178.4, so 179; one of 90 gives 138, raised to 152. Labels too long
        // for 256 are elided when painted.
        const int width = std::clamp(static_cast<int>(std::ceil(widest + 12 + 8 + 16 + 12)), 152, 256);
        // 36 px a row plus 4 px above and below: three options make 116. Eight would make 296, so
        // the list stops at 280 and scrolls.
        const int height = std::min(280, static_cast<int>(options.size()) * 36 + 8);
        resize(width, height);
    }

    int active() const { return m_active; }
    int scrollOffset() const { return m_offset; }

protected:
    void paintEvent(QPaintEvent*) override {
        const AppTheme& theme = appThemeOf(this);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath panel;
        panel.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
        painter.fillPath(panel, theme.components.menu.background);
        painter.setPen(QPen(theme.colors.line, 1));
        painter.drawPath(panel);
        painter.setClipPath(panel);
        for (int i = 0; i < static_cast<int>(m_options.size()); ++i) {
            // rowAt and keepVisible use the same layout, 4 px of padding and 36 px a row shifted
            // up by m_offset; the three must change together.
            const QRectF item(0, 4 + i * 36 - m_offset, width(), 36);
            if (item.bottom() < 0 || item.top() > height()) continue;
            if (i == m_active) painter.fillRect(item.adjusted(4, 0, -4, 0), withOpacity(theme.onSurface, 0.07));
            const bool current = i == m_current;
            painter.setFont(theme.fontFor(fieldFaceTextStyle(this).withWeight(current ? 600 : 400)));
            painter.setPen(theme.onSurface);
            // Every row leaves room for the check mark, checked or not: 12 on the left and 12 + 8
            // + 16 on the right are the 48 taken off for the elided text.
            painter.drawText(item.adjusted(12, 0, -12 - 8 - 16, 0), Qt::AlignLeft | Qt::AlignVCenter,
                             painter.fontMetrics().elidedText(m_options[i].second, Qt::ElideRight,
                                                              static_cast<int>(item.width() - 48)));
            if (current) {
                paintAppIcon(painter, AppIcon::check, QRectF(item.right() - 12 - 16, item.center().y() - 8, 16, 16),
                             theme.scheme.primary);
            }
        }
    }
    void keyPressEvent(QKeyEvent* event) override {
        const int count = static_cast<int>(m_options.size());
        switch (event->key()) {
            case Qt::Key_Escape:
                m_route.dismiss();
                return;
            case Qt::Key_Down:
                // Wraps from the last row to the first. The test of count keeps an empty list away
                // from a modulo by zero.
                if (count) setActive(m_active < 0 ? 0 : (m_active + 1) % count);
                return;
            case Qt::Key_Up:
                // Adding count before subtracting one keeps the modulo from going negative: from
                // row 0 of 5, (0 + 5 - 1) % 5 = 4.
                if (count) setActive(m_active < 0 ? count - 1 : (m_active + count - 1) % count);
                return;
            case Qt::Key_Return:
            case Qt::Key_Enter:
            case Qt::Key_Space:
                // The route's result is the row's index, not its value; SelectFace::open looks the
                // value up in its own copy of the options.
                if (m_active >= 0) m_route.pop(m_active);
                return;
            default:
                QWidget::keyPressEvent(event);
        }
    }
    // Over the padding rowAt gives -1, which leaves no row active, so that Enter then picks
    // nothing.
    void mouseMoveEvent(QMouseEvent* event) override { setActive(rowAt(event->position().y())); }
    void mouseReleaseEvent(QMouseEvent* event) override {
        const int row = rowAt(event->position().y());
        if (row >= 0) m_route.pop(row);
    }
    // A usual wheel notch of 120 moves the list by 30 px; turning the wheel up gives a negative
    // delta and so scrolls towards the first row.
    void wheelEvent(QWheelEvent* event) override { scrollBy(-event->angleDelta().y() / 4); }
    // Scrolls the current row into sight when the list opens, since the offset starts at 0.
    void showEvent(QShowEvent*) override { keepVisible(); }

private:
    int rowAt(double y) const {
        // floor, because a cast alone rounds towards zero: with no offset, y = 3 in the top
        // padding gives -1 / 36, which must be row -1 and not 0. y = 4 is the first pixel of row 0
        // and y = 40 of row 1.
        const int row = static_cast<int>(std::floor((y + m_offset - 4) / 36));
        return row >= 0 && row < static_cast<int>(m_options.size()) ? row : -1;
    }
    void setActive(int row) {
        m_active = row;
        keepVisible();
        update();
    }
    void scrollBy(int delta) {
        // The furthest offset shows the last row and the bottom padding: ten options need 368 px,
        // so a 280 px list scrolls at most 88. When everything fits this is 0.
        const int most = std::max(0, static_cast<int>(m_options.size()) * 36 + 8 - height());
        m_offset = std::clamp(m_offset + delta, 0, most);
        update();
    }
    // Scrolls just far enough to show the active row whole. Going to row 9 of ten from offset 0:
    // its bottom is 4 + 324 + 36 = 364, the lowest place allowed is 280 - 4 = 276, so the list
    // moves by 88. A row that is already in view moves nothing.
    void keepVisible() {
        if (m_active < 0) return;
        const int top = 4 + m_active * 36;
        if (top - m_offset < 4) scrollBy(top - m_offset - 4);
        if (top + 36 - m_offset > height() - 4) scrollBy(top + 36 - m_offset - (height() - 4));
    }

    OptionList m_options;
    DialogRoute& m_route;
    int m_current = -1;
    int m_active = -1;
    int m_offset = 0;
};

}  // namespace

// Chooses the small second line of the touch form: a value that did not fit beside the title comes
// first, then the spec's summary, then a description of at most 22 characters.
TouchSummary touchSummary(const SettingRowSpec& spec, bool valueInline) {
    TouchSummary summary;
    if (spec.value && !valueInline) {
        summary.text = spec.value;
    } else if (spec.summary) {
        summary.text = spec.summary;
    } else if (spec.description && spec.description->size() <= kSummaryLimit) {
        summary.text = spec.description;
    }
    // The button is there whenever the description is not what the second line shows. A short
    // description thus gets one too when a value or summary has taken its place.
    summary.infoButton = spec.description.has_value() && summary.text != spec.description;
    return summary;
}

SettingRow::SettingRow(SettingRowSpec spec, QWidget* parent) : QWidget(parent) {
    setAccessibleRole(this, QAccessible::Grouping);
    // The layout must exist before setSpec, because render adds the new body to it.
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    setSpec(std::move(spec));
}

bool SettingRow::touchForm() const {
    return SeaStyle::of(this) != nullptr;
}

// The row owns its trailing control. A different one, or none, in the new spec deletes the old
// control here; the same pointer given again is kept. SwitchRow and OptionRow create the new
// control while the old is still alive, so the two addresses cannot be equal by chance.
void SettingRow::setSpec(SettingRowSpec spec) {
    if (m_spec.trailing && m_spec.trailing != spec.trailing) {
        delete m_spec.trailing;
    } else if (m_spec.trailing) {
        m_spec.trailing->setParent(this);
    }
    m_spec = std::move(spec);
    render();
}

// Deleting the body deletes all its children, so the trailing control is first moved out to the
// row; render then places it in the new body.
void SettingRow::clear() {
    if (m_spec.trailing) m_spec.trailing->setParent(this);
    delete m_body;
    m_body = nullptr;
}

// Builds the whole body anew from m_spec. It is called for a new spec and for a language change,
// so nothing that must last may be kept in the body's own widgets; the trailing control alone is
// carried over.
void SettingRow::render() {
    clear();
    // A spec without a key leaves the object name as it was.
    if (!m_spec.key.isEmpty()) setObjectName(m_spec.key);
    const AppTheme& theme = appThemeOf(parentWidget() ? parentWidget() : this);
    const SeaStyle* sea = SeaStyle::of(parentWidget() ? parentWidget() : this);
    m_body = new QWidget(this);
    layout()->addWidget(m_body);
    auto* column = new QVBoxLayout(m_body);
    column->setSpacing(0);
    auto* line = new QHBoxLayout();
    line->setSpacing(0);
    column->addLayout(line);
    if (!sea) {
        column->setContentsMargins(16, 14, 12, 14);
        auto* title = styledLabel(m_spec.title, theme.text.bodyLarge.withWeight(500), theme.onSurface, m_body);
        title->setObjectName(QStringLiteral("row-title"));
        title->setWordWrap(true);
        line->addWidget(title, 1);
        if (m_spec.value) {
            line->addSpacing(12);
            auto* value = styledLabel(*m_spec.value, theme.text.bodyMedium, theme.onSurfaceVariant, m_body);
            value->setObjectName(QStringLiteral("row-value"));
            line->addWidget(value);
        }
        if (m_spec.trailing) {
            line->addSpacing(12);
            m_spec.trailing->setParent(m_body);
            line->addWidget(m_spec.trailing, 0, Qt::AlignVCenter);
        }
        if (m_spec.chevron) {
            line->addSpacing(8);
            line->addWidget(new IconMark(AppIcon::chevronRight, 18, theme.onSurfaceVariant, m_body), 0,
                            Qt::AlignVCenter);
        }
        if (m_spec.description) {
            column->addSpacing(4);
            auto* description = new BalancedText(*m_spec.description, m_body);
            description->setObjectName(QStringLiteral("row-description"));
            TextStyle style = theme.text.bodySmall;
            style.height = 1.5;
            style.color = theme.onSurfaceVariant;
            description->setStyle(style);
            column->addWidget(description);
        }
    } else {
        column->setContentsMargins(14, 10, 10, 10);
        m_body->setMinimumHeight(32);
        if (m_spec.icon != AppIcon::none) {
            line->addWidget(new RowTile(m_spec.icon, m_body), 0, Qt::AlignVCenter);
            line->addSpacing(12);
        }
        TextStyle titleStyle = theme.text.bodyLarge.withWeight(500);
        titleStyle.size = 15;
        titleStyle.height = 1.3;
        TextStyle valueStyle = theme.text.bodySmall;
        valueStyle.size = 14;
        const double titleWidth = QFontMetricsF(theme.fontFor(titleStyle)).horizontalAdvance(m_spec.title);
        const double valueWidth =
            m_spec.value ? QFontMetricsF(theme.fontFor(valueStyle)).horizontalAdvance(*m_spec.value) : 0;
        // 24 is the body's left and right margins, 14 + 10. A row that has not been laid out yet,
        // or is narrow, counts as 360 wide, which leaves 336.
        const double available = std::max(width(), 360) - 24;
        // 110 px are set aside for what else stands on the line. In a 400 px row 376 are
        // available: a title of 150 and a value of 100 come to 360 and share the line, while a
        // value of 120 comes to 380 and goes to the second line through touchSummary.
        const bool valueInline = m_spec.value && titleWidth + valueWidth + 110 <= available;
        const TouchSummary summary = touchSummary(m_spec, valueInline);
        auto* texts = new QVBoxLayout();
        texts->setSpacing(1);
        auto* title = styledLabel(m_spec.title, titleStyle, sea->title, m_body);
        title->setObjectName(QStringLiteral("row-title"));
        texts->addWidget(title);
        if (summary.text) {
            auto* text = new BalancedText(*summary.text, m_body);
            text->setObjectName(QStringLiteral("row-summary"));
            TextStyle style = theme.text.bodySmall;
            style.size = 12;
            style.height = 1.35;
            style.color = sea->muted;
            text->setStyle(style);
            text->setMaxLines(2);
            text->setElide(true);
            texts->addWidget(text);
        }
        line->addLayout(texts, 1);
        if (summary.infoButton) {
            line->addWidget(new InfoButton(m_spec.title, m_spec.description.value_or(QString()), m_body), 0,
                            Qt::AlignVCenter);
        }
        if (valueInline) {
            line->addWidget(styledLabel(*m_spec.value, valueStyle, sea->muted, m_body), 0, Qt::AlignVCenter);
            if (m_spec.trailing) line->addSpacing(4);
        }
        if (m_spec.trailing) {
            m_spec.trailing->setParent(m_body);
            line->addWidget(m_spec.trailing, 0, Qt::AlignVCenter);
        }
        if (m_spec.chevron)
            line->addWidget(new IconMark(AppIcon::chevronRight, 18, sea->muted, m_body), 0, Qt::AlignVCenter);
    }
    // Qt hides a widget when its parent is changed, so the control has to be shown again after its
    // move into the new body.
    if (m_spec.trailing) m_spec.trailing->show();
    setFocusPolicy(tappable() ? Qt::StrongFocus : Qt::NoFocus);
    setCursor(tappable() ? Qt::PointingHandCursor : Qt::ArrowCursor);
    setAccessibleName(m_spec.title);
    setAccessibleDescription(m_spec.description.value_or(QString()));
    setAccessibleRole(this, tappable() ? QAccessible::Button : QAccessible::Grouping);
    // Half opacity when disabled.
    if (!m_spec.enabled) {
        // The effect is set on the body, not on the row, so the row's focus outline is not faded.
        // It goes with the body at the next render, and an enabled spec therefore starts at full
        // opacity.
        auto* fade = new QGraphicsOpacityEffect(m_body);
        fade->setOpacity(0.5);
        m_body->setGraphicsEffect(fade);
    }
    // Disabling the body also disables the controls in it, the trailing one included; the row
    // widget itself is left enabled.
    m_body->setEnabled(m_spec.enabled);
    // A child made after its parent was shown starts hidden, as on each later render.
    m_body->show();
    updateGeometry();
}

void SettingRow::paintEvent(QPaintEvent*) {
    if (!hasFocus()) return;
    const AppTheme& theme = appThemeOf(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(withOpacity(theme.colors.accent, 0.9), 2));
    painter.setBrush(withOpacity(theme.onSurface, 0.04));
    painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 12, 12);
}

void SettingRow::mouseReleaseEvent(QMouseEvent* event) {
    // A release outside the row, after a press inside it, cancels the tap.
    if (tappable() && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
        m_spec.onTap();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

void SettingRow::keyPressEvent(QKeyEvent* event) {
    if (tappable() && isActivation(event)) {
        m_spec.onTap();
        return;
    }
    QWidget::keyPressEvent(event);
}

void SettingRow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The information button takes its tooltip from the localizations when it is made, so the body
    // is built again. render, not setSpec, is enough: the spec and its trailing control stay the
    // same, and so do the texts held in the spec.
    if (event->type() == QEvent::LanguageChange) render();
}

// Without a callback the switch is disabled and takes no focus. The size is fixed here, from the
// style found at construction.
AppSwitch::AppSwitch(bool value, std::function<void(bool)> onChanged, QWidget* parent)
    : QWidget(parent), m_value(value), m_onChanged(std::move(onChanged)) {
    setObjectName(QStringLiteral("switch"));
    setFocusPolicy(m_onChanged ? Qt::StrongFocus : Qt::NoFocus);
    setEnabled(static_cast<bool>(m_onChanged));
    setCursor(Qt::PointingHandCursor);
    setAccessibleRole(this, QAccessible::CheckBox);
    setAccessibleChecked(this, value);
    setFixedSize(sizeHint());
}

// Shows a value without calling onChanged, so the owner can answer a change with setValue and not
// start another one.
void AppSwitch::setValue(bool value) {
    if (value == m_value) return;
    m_value = value;
    setAccessibleChecked(this, value);
    update();
}

// The larger size belongs to the touch form; paintEvent derives the track and thumb from the
// widget's rectangle and fits both.
QSize AppSwitch::sizeHint() const {
    return SeaStyle::of(this) ? QSize(52, 32) : QSize(42, 26);
}

void AppSwitch::paintEvent(QPaintEvent*) {
    const AppTheme& theme = appThemeOf(this);
    const auto& colors = theme.components.switchControl;
    const bool enabled = isEnabled();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
    const double radius = track.height() / 2;
    QColor trackColor = m_value ? (enabled ? colors.trackSelected : colors.trackSelectedDisabled)
                                : (enabled ? colors.trackUnselected : colors.trackUnselectedDisabled);
    painter.setPen(Qt::NoPen);
    painter.setBrush(trackColor);
    painter.drawRoundedRect(track, radius, radius);
    // The thumb at its with-icon size in both states.
    const double thumb = track.height() - 6;
    const double x = m_value ? track.right() - 3 - thumb : track.left() + 3;
    painter.setBrush(m_value ? colors.thumbSelected : colors.thumbUnselected);
    painter.drawEllipse(QRectF(x, track.top() + 3, thumb, thumb));
    if (hasFocus()) {
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(withOpacity(theme.colors.accent, 0.9), 1.5));
        // The outline lies half a pixel outside the track, so its radius is half a pixel larger to
        // stay parallel to it.
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius + 0.5, radius + 0.5);
    }
}

void AppSwitch::mouseReleaseEvent(QMouseEvent* event) {
    if (m_onChanged && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
        // Asks for the opposite value but does not move the thumb: m_value changes only in
        // setValue, so a refused change leaves the switch as it was.
        m_onChanged(!m_value);
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

void AppSwitch::keyPressEvent(QKeyEvent* event) {
    if (m_onChanged && isActivation(event)) {
        m_onChanged(!m_value);
        return;
    }
    QWidget::keyPressEvent(event);
}

// The base constructor has already rendered an empty spec; the setSpec here replaces that body
// with the real one.
SwitchRow::SwitchRow(SwitchRowSpec spec, QWidget* parent) : SettingRow({}, parent) {
    setSpec(std::move(spec));
}

SettingRowSpec SwitchRow::rowSpec() {
    SettingRowSpec row;
    row.title = m_switchSpec.title;
    row.description = m_switchSpec.description;
    row.icon = m_switchSpec.icon;
    row.summary = m_switchSpec.summary;
    row.key = m_switchSpec.key;
    row.enabled = static_cast<bool>(m_switchSpec.onChanged);
    if (m_switchSpec.onChanged) {
        // The lambda holds the value of the spec it was made from. Two taps before the next
        // setSpec therefore both ask for the same value; they do not toggle back and forth.
        row.onTap = [onChanged = m_switchSpec.onChanged, value = m_switchSpec.value] { onChanged(!value); };
    }
    // The row is the check box for the keyboard and screen readers; the switch only shows it.
    m_switch = new AppSwitch(m_switchSpec.value, m_switchSpec.onChanged, this);
    // Without this the switch would be a second tab stop beside the row, for the same setting.
    m_switch->setFocusPolicy(Qt::NoFocus);
    m_switch->setAccessibleName(m_switchSpec.title);
    // Clicks on the switch fall through to the row, so one click reaches onChanged once, by the
    // row's onTap.
    m_switch->setAttribute(Qt::WA_TransparentForMouseEvents);
    row.trailing = m_switch;
    return row;
}

void SwitchRow::setSpec(SwitchRowSpec spec) {
    m_switchSpec = std::move(spec);
    // rowSpec creates a new switch each time; the base setSpec deletes the one before it and
    // renders.
    SettingRow::setSpec(rowSpec());
    // Must follow the base setSpec, whose render gives the row the role of a button or a group.
    setAccessibleRole(this, QAccessible::CheckBox);
    setAccessibleChecked(this, m_switchSpec.value);
    setFocusPolicy(m_switchSpec.onChanged ? Qt::StrongFocus : Qt::NoFocus);
}

// Makes one segment for each option, with the selected state fixed at that moment. OptionRow shows
// another value by building a new SegmentedChoice, not by changing this one.
SegmentedChoice::SegmentedChoice(SegmentedChoiceSpec spec, QWidget* parent) : QWidget(parent), m_spec(std::move(spec)) {
    setObjectName(QStringLiteral("segments"));
    setAccessibleRole(this, QAccessible::Grouping);
    setAccessibleName(m_spec.title);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(3, 3, 3, 3);
    layout->setSpacing(0);
    setMinimumHeight(36);
    const bool enabled = static_cast<bool>(m_spec.onChanged);
    for (const auto& [value, label] : m_spec.options) {
        // Each segment gets its own copies of the callback and of its value, so a tap needs
        // nothing from the spec.
        auto onTap = [onChanged = m_spec.onChanged, value] {
            if (onChanged) onChanged(value);
        };
        auto* segment = new Segment(label, value == m_spec.value, enabled, onTap, this);
        // keyOf is optional; without it the segments have no object names.
        if (m_spec.keyOf) segment->setObjectName(m_spec.keyOf(value));
        layout->addWidget(segment);
        m_segments.push_back(segment);
    }
}

QWidget* SegmentedChoice::segment(int index) const {
    // An index outside the range gives null, so callers can probe without asking for the count
    // first.
    return index >= 0 && index < count() ? m_segments[index] : nullptr;
}

void SegmentedChoice::paintEvent(QPaintEvent*) {
    const AppTheme& theme = appThemeOf(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath track;
    track.addRoundedRect(QRectF(rect()), 10, 10);
    painter.fillPath(track, withOpacity(theme.onSurface, m_spec.onChanged ? 0.07 : 0.03));
}

OptionRow::OptionRow(OptionRowSpec spec, QWidget* parent) : SettingRow({}, parent) {
    setSpec(std::move(spec));
}

// The label of the first option that holds the current value, or an empty string when none does.
QString OptionRow::currentLabel() const {
    for (const auto& [value, label] : m_optionSpec.options) {
        if (value == m_optionSpec.value) return label;
    }
    return {};
}

// Chooses the control for the row. The touch form has none: it shows the value with a chevron and
// opens a sheet on tap. The desktop form has inline segments when the spec asks for them and there
// are at most four options, else a select face with a drop-down list.
SettingRowSpec OptionRow::rowSpec() {
    SettingRowSpec row;
    row.title = m_optionSpec.title;
    row.description = m_optionSpec.description;
    row.key = m_optionSpec.key;
    row.enabled = static_cast<bool>(m_optionSpec.onChanged);
    // Both pointers are cleared before a new control is chosen: the old control is deleted by the
    // base setSpec soon after, and a branch that does not set them must not leave them pointing at
    // it.
    m_segments = nullptr;
    m_face = nullptr;
    if (SeaStyle::of(parentWidget() ? parentWidget() : this)) {
        row.icon = m_optionSpec.icon;
        row.summary = m_optionSpec.summary;
        row.value = currentLabel();
        row.chevron = true;
        if (m_optionSpec.onChanged) row.onTap = [this] { openChoiceSheet(); };
        return row;
    }
    if (m_optionSpec.inlineChoice && m_optionSpec.options.size() < 5) {
        SegmentedChoiceSpec choice;
        choice.value = m_optionSpec.value;
        choice.options = m_optionSpec.options;
        choice.onChanged = m_optionSpec.onChanged;
        choice.title = m_optionSpec.title;
        const QString prefix = m_optionSpec.key.isEmpty() ? QStringLiteral("segment") : m_optionSpec.key;
        // A copy for keyOf, which runs inside the SegmentedChoice constructor after choice has
        // been moved into it.
        const OptionList options = m_optionSpec.options;
        choice.keyOf = [prefix, options](const QVariant& value) {
            for (const auto& [v, label] : options) {
                // With the key theme and the label Dark the name is theme-Dark. Both arguments go
                // to one arg call, so a percent mark in the prefix is not taken for a place to
                // fill.
                if (v == value) return QStringLiteral("%1-%2").arg(prefix, label);
            }
            return prefix;
        };
        m_segments = new SegmentedChoice(std::move(choice), this);
        row.trailing = m_segments;
        return row;
    }
    m_face = new SelectFace(m_optionSpec.title, this);
    m_face->setState(currentLabel(), static_cast<bool>(m_optionSpec.onChanged));
    m_face->setOptions(m_optionSpec.options, m_optionSpec.value, m_optionSpec.onChanged);
    row.trailing = m_face;
    return row;
}

void OptionRow::setSpec(OptionRowSpec spec) {
    // The face is built anew: the focus it had goes to the new one.
    const bool focused = m_face && m_face->hasFocus();
    // The focus was read before this point because the base setSpec deletes the old face; rowSpec
    // then puts the new one, or null, into m_face.
    m_optionSpec = std::move(spec);
    SettingRow::setSpec(rowSpec());
    if (focused && m_face) m_face->setFocus(Qt::OtherFocusReason);
}

// Collects all that the sheet needs before it opens. The value and the callback are copied too, so
// a spec set while the sheet is up does not alter what the answer is compared with or where it
// goes.
void OptionRow::openChoiceSheet() {
    ChoiceSheetSpec choice;
    choice.title = m_optionSpec.title;
    choice.message = m_optionSpec.description.value_or(QString());
    choice.selected = m_optionSpec.value;
    choice.options = m_optionSpec.options;
    choice.keyPrefix = m_optionSpec.key.isEmpty() ? QStringLiteral("choice") : m_optionSpec.key;
    QPointer<OptionRow> self = this;
    const QVariant before = m_optionSpec.value;
    const auto onChanged = m_optionSpec.onChanged;
    // The lambda has no captures for a reason: the lambda object ends with this function while the
    // coroutine may still be waiting. Parameters taken by value live in the coroutine's own frame.
    auto ask = [](QPointer<OptionRow> row, ChoiceSheetSpec spec, QVariant current,
                  std::function<void(const QVariant&)> changed) -> QCoro::Task<> {
        const std::optional<Picked> picked = co_await showChoiceSheet(row, std::move(spec));
        // Only a new value is a change.
        if (row && picked && picked->value != current && changed) changed(picked->value);
    };
    detach(ask(self, std::move(choice), before, onChanged), QStringLiteral("option row choice"));
}

SelectFace::SelectFace(const QString& title, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("select-face"));
    setAttribute(Qt::WA_Hover);
    setAccessibleRole(this, QAccessible::ComboBox);
    setAccessibleName(title);
}

// m_enabled is the face's own flag, apart from QWidget's enabled state; open and paintEvent go by
// it. updateGeometry is needed because the width depends on the label.
void SelectFace::setState(const QString& label, bool enabled) {
    m_label = label;
    m_enabled = enabled;
    setFocusPolicy(enabled ? Qt::StrongFocus : Qt::NoFocus);
    setCursor(enabled ? Qt::PointingHandCursor : Qt::ArrowCursor);
    setAccessibleValue(this, label);
    updateGeometry();
    update();
}

// Sets only what open will offer; the text on the face comes from setState, so a new value needs
// both calls. A list that is already open keeps the options it was opened with.
void SelectFace::setOptions(OptionList options, QVariant value, std::function<void(const QVariant&)> onChanged) {
    m_options = std::move(options);
    m_value = std::move(value);
    m_onChanged = std::move(onChanged);
}

QSize SelectFace::sizeHint() const {
    const QWidget* top = window();
    const int windowWidth = top ? top->width() : 1024;
    // At most 40 percent of the window, within 120 to 280 px: 200 in a window of 500, and 280 from
    // 700 on.
    const int most = std::clamp(static_cast<int>(windowWidth * 0.4), 120, 280);
    // The minimum applies only from 520 px, where 40 percent is already 208. In a narrower window
    // the maximum can be below 184, and std::clamp requires its lower bound not to exceed the
    // upper.
    const int least = windowWidth >= 520 ? 184 : 0;
    const AppTheme& theme = appThemeOf(this);
    const double text = QFontMetricsF(theme.fontFor(fieldFaceTextStyle(this))).horizontalAdvance(m_label);
    // Left margin 12, the text, a gap of 10, the 18 px arrow and right margin 8. A 100 px label
    // gives 148: raised to 184 in a wide window, cut to 120 in one of 300. paintEvent lays out
    // with the same numbers.
    const int natural = static_cast<int>(std::ceil(12 + text + 10 + 18 + 8));
    return {std::clamp(natural, least, most), 36};
}

void SelectFace::paintEvent(QPaintEvent*) {
    const AppTheme& theme = appThemeOf(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    paintFieldBox(painter, QRectF(rect()).adjusted(1, 1, -1, -1),
                  fieldFaceBox(this, m_open || hasFocus(), underMouse(), m_enabled));
    const QFont font = theme.fontFor(fieldFaceTextStyle(this));
    painter.setFont(font);
    painter.setPen(m_enabled ? theme.onSurface : withOpacity(theme.onSurface, 0.38));
    const QRectF text(12, 6, width() - 12 - 8 - 18 - 10, height() - 12);
    painter.drawText(text, Qt::AlignLeft | Qt::AlignVCenter,
                     QFontMetricsF(font).elidedText(m_label, Qt::ElideRight, text.width()));
    paintAppIcon(painter, m_open ? AppIcon::arrowDropUp : AppIcon::arrowDropDown,
                 QRectF(width() - 8 - 18, (height() - 18) / 2.0, 18, 18),
                 withOpacity(theme.onSurfaceVariant, m_enabled ? 1 : 0.4));
}

void SelectFace::keyPressEvent(QKeyEvent* event) {
    // Alt with Down opens the list, as on a combo box; Down alone is passed on.
    if (isActivation(event) || (event->key() == Qt::Key_Down && event->modifiers() & Qt::AltModifier)) {
        open();
        return;
    }
    QWidget::keyPressEvent(event);
}

void SelectFace::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
        open();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

void SelectFace::open() {
    // m_open stops a second list while one is up. Without a callback a pick would have nowhere to
    // go, so the list is not opened at all.
    if (!m_enabled || m_open || !m_onChanged) return;
    m_open = true;
    update();
    // Everything the coroutine needs is passed by value, and the lambda captures nothing, since
    // open returns while the list is still up. The options copied here are also those the returned
    // index refers to, even if setOptions has replaced the face's own since.
    auto run = [](QPointer<SelectFace> face, OptionList options, QVariant value,
                  std::function<void(const QVariant&)> changed) -> QCoro::Task<> {
        QWidget* context = face;
        // The builder on a line of its own: GCC 12 mishandles a copying lambda in a co_await statement.
        const QString title = face->accessibleName();
        DialogBuilder builder = [face, options, value, title](DialogRoute& route) -> QWidget* {
            auto* list = new DropList(options, value, title, route, route.barrier());
            QWidget* barrier = route.barrier();
            // The face and the barrier are different widgets, so the point 4 px below the face's
            // bottom-left corner goes through global coordinates.
            const QPoint below = barrier->mapFromGlobal(face->mapToGlobal(QPoint(0, face->height() + 4)));
            const int x = std::min(below.x(), route.barrier()->width() - list->width() - 8);
            list->move(std::max(8, x), below.y());
            return list;
        };
        auto shown = showOverlayRoute(context, std::move(builder), true, OverlayPlacement::free);
        const std::optional<QVariant> row = co_await std::move(shown);
        // The face may have been deleted while the list was up; then the pick is dropped and the
        // callback is not called.
        if (!face) co_return;
        // The face is reset before the callback runs, because the callback may set a new spec on
        // the row, which deletes this face. Nothing after the callback touches it.
        face->m_open = false;
        face->update();
        // The current value too: the list answers every pick.
        if (row && changed) changed(options[static_cast<size_t>(row->toInt())].first);
    };
    detach(run(QPointer<SelectFace>(this), m_options, m_value, m_onChanged), QStringLiteral("select face"));
}

TextStyle fieldFaceTextStyle(const QWidget* context) {
    TextStyle style = appThemeOf(context).text.bodyMedium;
    style.size = 13.5;
    style.height = 1.3;
    style.weight = 500;
    return style;
}

// Strips a line edit of its own frame and background so that the box painted by FieldFace shows
// through. It uses the theme of the field's parent, so the field should already have one.
void fieldFaceDecoration(QLineEdit* field, const QString& hint) {
    field->setFrame(false);
    field->setProperty(kFieldBareProperty, true);
    field->setTextMargins(12, 9, 12, 9);
    field->setPlaceholderText(hint);
    // A hint disappears once text is typed, so it also serves as the accessible name; a name
    // already set is kept.
    if (field->accessibleName().isEmpty()) field->setAccessibleName(hint);
    // The FieldFace constructor places the field in a frame inside the face, so the face is the
    // field's grandparent. This covers a field decorated after it was placed; one decorated before
    // gives its name to the face in that constructor.
    if (auto* face =
            qobject_cast<FieldFace*>(field->parentWidget() ? field->parentWidget()->parentWidget() : nullptr)) {
        if (face->accessibleName().isEmpty()) face->setAccessibleName(field->accessibleName());
    }
    field->setAttribute(Qt::WA_TranslucentBackground);
    field->setAutoFillBackground(false);
    const AppTheme& theme = appThemeOf(field->parentWidget());
    field->setFont(theme.fontFor(fieldFaceTextStyle(field->parentWidget())));
    QPalette palette = field->palette();
    palette.setColor(QPalette::Base, Qt::transparent);
    palette.setColor(QPalette::PlaceholderText, theme.onSurfaceVariant);
    field->setPalette(palette);
}

// Works out the look of a field or select face from its states, without painting. Disabled
// overrides hover for both fill and border, and an error overrides focus for the border's colour.
FieldBox fieldFaceBox(const QWidget* context, bool focused, bool hovered, bool enabled, bool error) {
    const AppTheme& theme = appThemeOf(context);
    const bool dark = theme.brightness == Brightness::dark;
    FieldBox box;
    if (!enabled) {
        box.fill = withOpacity(theme.onSurface, 0.03);
    } else if (dark) {
        box.fill = withOpacity(theme.onSurface, hovered ? 0.1 : 0.07);
    } else {
        box.fill = theme.surface;
        if (hovered) {
            const QColor tint = withOpacity(theme.onSurface, 0.03);
            const double a = tint.alphaF();
            // Mixes the tint into the surface colour so that the fill stays opaque; a translucent
            // one would let the shadow painted beneath show. A surface channel of 1.0 with a tint
            // channel of 0 at alpha 0.03 becomes 0.97.
            box.fill = QColor::fromRgbF(box.fill.redF() * (1 - a) + tint.redF() * a,
                                        box.fill.greenF() * (1 - a) + tint.greenF() * a,
                                        box.fill.blueF() * (1 - a) + tint.blueF() * a);
        }
    }
    box.border = error     ? theme.error
                 : focused ? theme.colors.accent
                           : withOpacity(theme.onSurface, hovered && enabled ? 0.28 : 0.14);
    box.borderWidth = focused || error ? 1.4 : 1;
    if (!dark && enabled) box.shadow = withOpacity(Qt::black, 0.05);
    return box;
}

void paintFieldBox(QPainter& painter, const QRectF& rect, const FieldBox& box) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    if (box.shadow.isValid()) paintShadow(painter, rect, box.radius, box.shadow, QPointF(0, 1), 2);
    // A pen is centred on its path, so the path is moved in by half the width and the line's outer
    // edge meets the rectangle: 0.7 px for a border of 1.4.
    const double half = box.borderWidth / 2;
    QPainterPath path;
    path.addRoundedRect(rect.adjusted(half, half, -half, -half), box.radius, box.radius);
    painter.fillPath(path, box.fill);
    painter.setPen(QPen(box.border, box.borderWidth));
    painter.drawPath(path);
    painter.restore();
}

// Wraps a line edit in a frame with an error line beneath it. The field is moved into the frame
// and becomes its child, so it is deleted together with the face.
FieldFace::FieldFace(QLineEdit* field, QWidget* parent) : QWidget(parent), m_field(field) {
    setObjectName(QStringLiteral("field-face"));
    setFocusPolicy(Qt::NoFocus);
    setAccessibleRole(this, QAccessible::Grouping);
    setAccessibleName(field->accessibleName());
    setAttribute(Qt::WA_Hover);
    setFixedWidth(184);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(3);
    m_frame = new QWidget(this);
    m_frame->setMinimumHeight(36);
    auto* inner = new QVBoxLayout(m_frame);
    // Leaves 1 px free around the field.
    inner->setContentsMargins(1, 1, 1, 1);
    field->setParent(m_frame);
    inner->addWidget(field);
    layout->addWidget(m_frame);
    m_error = new QLabel(this);
    m_error->setObjectName(QStringLiteral("field-error"));
    m_error->setContentsMargins(0, 0, 2, 0);
    m_error->setWordWrap(true);
    // A hidden widget takes no room in the layout, so the face is only as tall as its frame until
    // setError shows the text.
    m_error->hide();
    layout->addWidget(m_error);
    // Focus changes happen on the field and hover is followed on the face, so the one filter is
    // installed on both.
    field->installEventFilter(this);
    installEventFilter(this);
}

// Shows or removes the error in all its places: the line below, the border through box, and the
// field's accessible description. Only nullopt clears it; an empty text still counts as an error
// and colours the border.
void FieldFace::setError(std::optional<QString> error) {
    m_errorText = std::move(error);
    const AppTheme& theme = appThemeOf(this);
    TextStyle style = theme.text.bodySmall;
    style.size = 11;
    style.height = 1.1;
    applyTextStyle(m_error, theme, style, theme.error);
    m_error->setText(m_errorText.value_or(QString()));
    m_error->setVisible(m_errorText.has_value());
    m_field->setAccessibleDescription(m_errorText.value_or(QString()));
    update();
}

FieldBox FieldFace::box() const {
    return fieldFaceBox(this, m_field->hasFocus(), m_hovered, m_field->isEnabled(), m_errorText.has_value());
}

// Watches without taking: it returns false, so the field and the face still handle their events.
// update only schedules a paint, so box reads the field's focus after the change is complete.
bool FieldFace::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::FocusIn:
        case QEvent::FocusOut:
            update();
            break;
        case QEvent::HoverEnter:
        case QEvent::Enter:
            // Entering the field inside the face also sends an Enter, to the field; only the
            // face's own events set the hover state.
            if (watched == this) {
                m_hovered = true;
                update();
            }
            break;
        case QEvent::HoverLeave:
        case QEvent::Leave:
            if (watched == this) {
                m_hovered = false;
                update();
            }
            break;
        default:
            break;
    }
    return false;
}

void FieldFace::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // The face paints the box behind the frame, in its own coordinates, so the error line below
    // stays outside the border.
    paintFieldBox(painter, QRectF(m_frame->geometry()), box());
}

}  // namespace vorblen
