/*
 * Builds the widget page for a named family: buildFamily makes the "controls" and "type" pages
 * here and passes other names on to the kit's builder. Both pages begin with page, which ties a
 * theme and a motion scope to a new root. Captions, tooltip and type samples then look their theme
 * up through a widget, so the root has to be set up before they are made. The root has no parent
 * and belongs to the caller, while the widgets placed on it belong to the root.
 */
#include "tests/ui/gallery.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QSlider>
#include <QStyleOption>
#include <QTabBar>
#include <QVBoxLayout>
#include <QtMath>
#include <functional>

#include "app/ui/app_style.h"
#include "app/ui/motion.h"
#include "tests/ui/kit_gallery.h"

namespace vorblen::gallery {

namespace {

// Controls shown in a state they cannot hold for real beside their neighbours (hovered, focused).
template <class Base>
class ShownButton : public Base {
public:
    ShownButton(QStyle::State extra, const QString& text) : Base(text), m_extra(extra) {}

protected:
    // The style draws from this option, so a flag added here changes the look alone: the widget is
    // not really hovered or focused. Flags are only added, so State_None leaves the real state as
    // it is.
    void initStyleOption(QStyleOptionButton* option) const override {
        Base::initStyleOption(option);
        option->state |= m_extra;
    }

private:
    QStyle::State m_extra;
};

// A slider fills a QStyleOptionSlider, so the button template's override cannot serve it.
class ShownSlider : public QSlider {
public:
    explicit ShownSlider(QStyle::State extra) : QSlider(Qt::Horizontal), m_extra(extra) {}

protected:
    void initStyleOption(QStyleOptionSlider* option) const override {
        QSlider::initStyleOption(option);
        option->state |= m_extra;
    }

private:
    QStyle::State m_extra;
};

// The same for a line edit, whose option describes its frame.
class ShownField : public QLineEdit {
public:
    explicit ShownField(QStyle::State extra) : m_extra(extra) {}

protected:
    void initStyleOption(QStyleOptionFrame* option) const override {
        QLineEdit::initStyleOption(option);
        option->state |= m_extra;
    }

private:
    QStyle::State m_extra;
};

// The tooltip's panel and text as the style draws a real tip, in place.
class TipPreview : public QWidget {
public:
    explicit TipPreview(const QString& text, QWidget* parent) : QWidget(parent), m_text(text) {
        setObjectName(QStringLiteral("gallery-tooltip"));
        // The text is painted and not held by a label, so assistive technology learns it only from
        // this name.
        setAccessibleName(text);
    }
    QSize sizeHint() const override {
        const AppTheme& theme = appThemeOf(this);
        const QFontMetrics metrics(theme.fontFor(theme.components.tooltip.text));
        // The extra 20 and 12 pixels are shared by opposite sides, as the text is drawn centred: a
        // text 100 wide and 16 high gives 120 by 28, with 10 pixels left and right and 6 above and
        // below.
        return QSize(metrics.horizontalAdvance(m_text) + 20, metrics.height() + 12);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        const AppTheme& theme = appThemeOf(this);
        QPainter painter(this);
        QStyleOption option;
        option.initFrom(this);
        // Changes the option's copy of the palette, so the widget's own stays as it was.
        option.palette.setColor(QPalette::ToolTipBase, theme.components.tooltip.background);
        // The panel goes first, because the text is drawn over it.
        style()->drawPrimitive(QStyle::PE_PanelTipLabel, &option, &painter, this);
        painter.setFont(theme.fontFor(theme.components.tooltip.text));
        painter.setPen(theme.components.tooltip.foreground);
        painter.drawText(rect(), Qt::AlignCenter, m_text);
    }

private:
    QString m_text;
};

// Takes font and colour from the parent's theme once, when it is made, so the parent must already
// lie within the themed root.
QLabel* caption(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    const AppTheme& theme = appThemeOf(parent);
    label->setFont(theme.fontFor(theme.text.labelMedium));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, theme.colors.muted);
    label->setPalette(palette);
    return label;
}

QWidget* page(Brightness brightness, const QString& locale) {
    auto* root = new QWidget;
    AppTheme theme = buildAppTheme(brightness, false);
    // The locale's fonts must be in place before the theme is moved into the scope; the local is
    // not to be used after that.
    theme.fontFamilies = fontFamiliesFor(locale);
    setThemeScope(root, std::move(theme));
    setMotionScope(root, true);
    root->setObjectName(QStringLiteral("gallery"));
    return root;
}

// Lays the controls out as a table: row 0 names the states, column 0 names the controls, and
// columns 1 to 4 show a control in each state. The last two rows hold single pieces that have no
// set of states.
QWidget* controls(Brightness brightness, const QString& locale) {
    installAppStyle();
    QWidget* root = page(brightness, locale);
    auto* grid = new QGridLayout(root);
    grid->setContentsMargins(24, 20, 24, 20);
    grid->setHorizontalSpacing(20);
    grid->setVerticalSpacing(10);
    const QStringList states{QStringLiteral("normal"), QStringLiteral("hovered"), QStringLiteral("focused"),
                             QStringLiteral("disabled")};
    // Read by the same index as the state names, so both lists must keep the same order and
    // length. The disabled column needs no flag, because addRow really disables its widget.
    const QStyle::State extras[] = {QStyle::State_None, QStyle::State_MouseOver, QStyle::State_HasFocus,
                                    QStyle::State_None};
    for (int c = 0; c < states.size(); ++c) grid->addWidget(caption(states[c], root), 0, c + 1);

    int row = 1;
    // Adds one control in each of the states. The maker gets the flag to show and the state's
    // index, and returns a widget without a parent, which the grid then hands to the root. Object
    // names join both captions, as in "filled-hovered".
    const auto addRow = [&](const QString& name, const std::function<QWidget*(QStyle::State, int)>& make) {
        grid->addWidget(caption(name, root), row, 0);
        for (int c = 0; c < states.size(); ++c) {
            QWidget* widget = make(extras[c], c);
            widget->setObjectName(QStringLiteral("%1-%2").arg(name, states[c]));
            // Index 3 is "disabled" in the list of states, so this number must follow if the list
            // changes.
            widget->setEnabled(c != 3);
            grid->addWidget(widget, row, c + 1);
        }
        ++row;
    };
    const std::pair<const char*, ButtonKind> kinds[] = {
        {"filled", ButtonKind::filled}, {"outlined", ButtonKind::outlined}, {"text", ButtonKind::text}};
    for (const auto& [name, kind] : kinds) {
        addRow(QString::fromLatin1(name), [kind](QStyle::State extra, int) {
            auto* button = new ShownButton<QPushButton>(extra, QStringLiteral("Start serving"));
            setButtonKind(button, kind);
            return button;
        });
    }
    addRow(QStringLiteral("icon"), [](QStyle::State extra, int) {
        auto* button = new ShownButton<QPushButton>(extra, QStringLiteral("⋯"));
        setButtonKind(button, ButtonKind::icon);
        button->setAccessibleName(QStringLiteral("More"));
        return button;
    });
    addRow(QStringLiteral("check"), [](QStyle::State extra, int c) {
        auto* box = new ShownButton<QCheckBox>(extra, QStringLiteral("Start at login"));
        // Checked at 0 and 2, unchecked at 1 and 3, so the row shows both values: normal and
        // focused are checked, hovered and disabled are not.
        box->setChecked(c % 2 == 0);
        return box;
    });
    addRow(QStringLiteral("radio"), [](QStyle::State extra, int c) {
        auto* radio = new ShownButton<QRadioButton>(extra, QStringLiteral("Dark"));
        // Radio buttons with one parent exclude each other by default; without this, the hovered
        // and disabled ones could not stay checked side by side.
        radio->setAutoExclusive(false);
        radio->setChecked(c % 2 == 1);
        return radio;
    });
    addRow(QStringLiteral("slider"), [](QStyle::State extra, int) {
        auto* slider = new ShownSlider(extra);
        slider->setRange(0, 100);
        slider->setValue(40);
        slider->setAccessibleName(QStringLiteral("Temperature"));
        return slider;
    });
    // The flag is ignored, so the hovered and focused bars differ from the normal one only in
    // value.
    addRow(QStringLiteral("progress"), [](QStyle::State, int c) {
        auto* bar = new QProgressBar;
        bar->setRange(0, 100);
        // The four bars stand at 25, 45, 65 and 85.
        bar->setValue(25 + 20 * c);
        bar->setAccessibleName(QStringLiteral("Download"));
        return bar;
    });
    addRow(QStringLiteral("field"), [](QStyle::State extra, int c) {
        auto* field = new ShownField(extra);
        field->setPlaceholderText(QStringLiteral("Model folder"));
        // Only the hovered field holds text; the others show the placeholder.
        if (c == 1) field->setText(QStringLiteral("/home/ada/models"));
        field->setAccessibleName(QStringLiteral("Model folder"));
        return field;
    });

    // The tabs share their row with the scroll bar: tabs in columns 1 and 2, bar in columns 3 and
    // 4. The row number therefore advances only after both.
    auto* tabs = new QTabBar(root);
    tabs->setObjectName(QStringLiteral("tabs"));
    tabs->setAccessibleName(QStringLiteral("Sections"));
    tabs->addTab(QStringLiteral("Chat"));
    tabs->addTab(QStringLiteral("Models"));
    tabs->addTab(QStringLiteral("Devices"));
    tabs->setDrawBase(false);
    grid->addWidget(caption(QStringLiteral("tabs"), root), row, 0);
    grid->addWidget(tabs, row, 1, 1, 2);

    auto* bar = new QScrollBar(Qt::Horizontal, root);
    bar->setObjectName(QStringLiteral("scroll"));
    bar->setAccessibleName(QStringLiteral("Scroll"));
    bar->setRange(0, 100);
    // Qt sizes the handle by page step against range plus page step, here 30 of 130, or about 23
    // percent of the groove.
    bar->setPageStep(30);
    bar->setValue(20);
    bar->setFocusPolicy(Qt::NoFocus);
    grid->addWidget(bar, row, 3, 1, 2);
    ++row;

    auto* menu = new QMenu(root);
    // A menu is a popup window by default. As a plain widget it stays inside the page, where the
    // grid can place it and it is drawn with the rest.
    menu->setWindowFlags(Qt::Widget);
    menu->setObjectName(QStringLiteral("menu"));
    menu->setAccessibleName(QStringLiteral("Menu"));
    menu->addAction(QStringLiteral("Rename"));
    menu->addAction(QStringLiteral("Export…"))->setShortcut(QKeySequence(QStringLiteral("Ctrl+E")));
    menu->addSeparator();
    menu->addAction(QStringLiteral("Delete"))->setEnabled(false);
    // Makes the first entry the current one, so that the menu shows a highlighted row without a
    // pointer over it.
    menu->setActiveAction(menu->actions().first());
    menu->setFocusPolicy(Qt::NoFocus);
    grid->addWidget(caption(QStringLiteral("menu"), root), row, 0);
    // The alignment keeps the menu at its own size in the corner; without it the grid would
    // stretch it over the cell. The tooltip beside it is placed the same way.
    grid->addWidget(menu, row, 1, 1, 1, Qt::AlignTop | Qt::AlignLeft);
    grid->addWidget(new TipPreview(QStringLiteral("Copies the address"), root), row, 2, 1, 2,
                    Qt::AlignTop | Qt::AlignLeft);
    // The row number was not advanced after the menu, so row + 1 is the first empty row. It takes
    // the spare height and the rows above stay compact.
    grid->setRowStretch(row + 1, 1);
    root->resize(1040, 720);
    return root;
}

// Shows each text style on a row of its own, with its name beside a sample. The table below points
// into the theme, so the theme must stay in place until the loop is done.
QWidget* type(Brightness brightness, const QString& locale) {
    installAppStyle();
    QWidget* root = page(brightness, locale);
    const AppTheme& theme = appThemeOf(root);
    auto* grid = new QGridLayout(root);
    grid->setContentsMargins(24, 16, 24, 16);
    grid->setHorizontalSpacing(16);
    grid->setVerticalSpacing(2);
    const std::pair<const char*, const TextStyle*> styles[] = {
        {"display large", &theme.text.displayLarge},     {"display medium", &theme.text.displayMedium},
        {"display small", &theme.text.displaySmall},     {"headline large", &theme.text.headlineLarge},
        {"headline medium", &theme.text.headlineMedium}, {"headline small", &theme.text.headlineSmall},
        {"title large", &theme.text.titleLarge},         {"title medium", &theme.text.titleMedium},
        {"title small", &theme.text.titleSmall},         {"body large", &theme.text.bodyLarge},
        {"body medium", &theme.text.bodyMedium},         {"body small", &theme.text.bodySmall},
        {"label large", &theme.text.labelLarge},         {"label medium", &theme.text.labelMedium},
        {"label small", &theme.text.labelSmall},
    };
    // Latin, Cyrillic, Vietnamese, both Chinese scripts, Japanese, Korean.
    const QString sample = QStringLiteral("Host · Хост · Máy chủ · 主机 · 主機 · ホスト · 호스트");
    int row = 0;
    for (const auto& [name, style] : styles) {
        grid->addWidget(caption(QString::fromLatin1(name), root), row, 0, Qt::AlignVCenter);
        // Sizes from 30 up get the shorter sample, which needs less width; a size of 29 still gets
        // the full one.
        auto* label = new QLabel(style->size >= 30 ? QStringLiteral("Host 主机 ホスト 호스트") : sample, root);
        // Object names use hyphens: "display large" becomes "display-large".
        label->setObjectName(QString::fromLatin1(name).replace(QLatin1Char(' '), QLatin1Char('-')));
        label->setFont(theme.fontFor(*style));
        // Rounded up so that the label is never lower than its line: a line height of 19.5 at
        // scale 1.25 is 24.375 and gives 25 pixels.
        label->setFixedHeight(qCeil(style->lineHeight() * theme.textScale));
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, style->color);
        label->setPalette(palette);
        grid->addWidget(label, row, 1);
        ++row;
    }
    grid->setColumnStretch(1, 1);
    // After the loop the row number is that of the first empty row, which takes the spare height.
    grid->setRowStretch(row, 1);
    root->resize(1040, 720);
    return root;
}

}  // namespace

// A name added for this file needs its own branch in buildFamily, or it would be passed to the
// kit's builder.
QStringList families() {
    return QStringList{QStringLiteral("controls"), QStringLiteral("type")} + kitFamilies();
}

// The state matters to the kit's families only; the two pages built here ignore it.
QWidget* buildFamily(const QString& family, Brightness brightness, const QString& locale, const QString& state) {
    if (family == QLatin1String("controls")) return controls(brightness, locale);
    if (family == QLatin1String("type")) return type(brightness, locale);
    return buildKitFamily(family, brightness, locale, state);
}

}  // namespace vorblen::gallery
