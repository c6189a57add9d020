// The style draws the theme's controls: rendered offscreen and read back by pixel.
#include "app/ui/app_style.h"

#include <QApplication>
#include <QImage>
#include <QLineEdit>
#include <QPushButton>

#include <gtest/gtest.h>

#include "app/ui/app_theme.h"

namespace vorblen {
namespace {

// Renders widgets offscreen with the application's style and checks single pixels against the
// theme of the scope they sit in. Each test that depends on the theme sets it on a parent widget
// first, then draws the child through picture() and compares colours or alpha. State changes such
// as disabling, focus or the error property are made on the same widget between pictures, so a
// changed pixel comes from that state.
class AppStyleTest : public ::testing::Test {
protected:
    void SetUp() override { installAppStyle(); }

    static QImage picture(QWidget* widget) {
        QImage image(widget->size(), QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        // DrawChildren alone leaves out the window background, so pixels the widget doesn't paint
        // keep alpha 0 from the fill above; the disabled button's alpha check relies on that.
        widget->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        return image;
    }
};

TEST_F(AppStyleTest, TooltipWaitsFourHundredMilliseconds) {
    QWidget scope;
    setThemeScope(&scope, Brightness::dark);
    EXPECT_EQ(QApplication::style()->styleHint(QStyle::SH_ToolTip_WakeUpDelay, nullptr, &scope), 400);
}

TEST_F(AppStyleTest, FilledButtonTakesTheAccentOfItsScope) {
    for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
        SCOPED_TRACE(brightness == Brightness::dark ? "dark" : "light");
        QWidget scope;
        setThemeScope(&scope, brightness);
        auto* button = new QPushButton(QStringLiteral("Go"), &scope);
        setButtonKind(button, ButtonKind::filled);
        // No layout sizes the button, so it takes its hint by hand before being drawn.
        button->resize(button->sizeHint());
        const QImage image = picture(button);
        // At a height of 46 the sample row is 46 - 2 - 2 = 42, one above the body's last row, 43.
        const QColor accent = appThemeOf(&scope).colors.accent;
        // The bottom of the body is the flat accent (the gradient ends there).
        const QColor bottom = image.pixelColor(button->width() / 2, button->height() - AppStyle::kButtonMargin - 2);
        EXPECT_NEAR(bottom.red(), accent.red(), 6);
        EXPECT_GE(button->height(), 42 + 2 * AppStyle::kButtonMargin);
        EXPECT_GE(button->width(), 64 + 2 * AppStyle::kButtonMargin);

        // Disabled, the fill goes.
        button->setEnabled(false);
        const QImage off = picture(button);
        // Twenty pixels left of the centre misses the short centred label: at a width of 68 that
        // is x = 14, still inside the body.
        EXPECT_LT(off.pixelColor(button->width() / 2 - 20, button->height() / 2).alpha(), 40);
    }
}

TEST_F(AppStyleTest, KindFromItsProperty) {
    QPushButton button;
    EXPECT_EQ(buttonKindOf(&button), ButtonKind::outlined);
    setButtonKind(&button, ButtonKind::text);
    EXPECT_EQ(button.property(kButtonKindProperty).toString(), QStringLiteral("text"));
    EXPECT_EQ(buttonKindOf(&button), ButtonKind::text);
}

// A text button on a coloured banner writes its label in the colour it is given, while enabled.
TEST_F(AppStyleTest, AGivenForegroundColoursATextButtonsLabel) {
    QWidget scope;
    setThemeScope(&scope, Brightness::light);
    auto* button = new QPushButton(QStringLiteral("Retry now"), &scope);
    setButtonKind(button, ButtonKind::text);
    button->resize(button->sizeHint());
    const auto reddest = [](const QImage& image) {
        int best = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                // Redness is red minus the larger of green and blue: greys score 0, and (208, 16,
                // 16) scores 192. Faint antialiased pixels are skipped.
                if (c.alpha() > 128) best = std::max(best, c.red() - std::max(c.green(), c.blue()));
            }
        return best;
    };
    EXPECT_LT(reddest(picture(button)), 40);
    setButtonForeground(button, QColor(0xd0, 0x10, 0x10));
    EXPECT_GT(reddest(picture(button)), 120);
    button->setEnabled(false);
    // The foreground is still set here, so only the disabled state can take the red away.
    EXPECT_LT(reddest(picture(button)), 40);
}

TEST_F(AppStyleTest, FocusedFieldShowsTheAccentUnderline) {
    QWidget scope;
    setThemeScope(&scope, Brightness::light);
    auto* field = new QLineEdit(&scope);
    field->resize(200, field->sizeHint().height());
    // Taken before the field gets focus, as the baseline without the underline.
    const QImage idle = picture(field);
    scope.show();
    scope.activateWindow();
    // hasFocus() needs an active window, so the scope is shown and activated before setFocus().
    QApplication::setActiveWindow(&scope);
    field->setFocus();
    ASSERT_TRUE(field->hasFocus());
    const QImage focused = picture(field);
    const int x = field->width() / 2, y = field->height() - 1;
    EXPECT_EQ(focused.pixelColor(x, y).rgb(), appThemeOf(&scope).colors.accent.rgb());
    EXPECT_NE(idle.pixelColor(x, y).rgb(), appThemeOf(&scope).colors.accent.rgb());
    // An error wins over focus, in the error colour.
    field->setProperty(kFieldErrorProperty, true);
    // The field still has focus, so this pixel shows which of the two colours wins.
    EXPECT_EQ(picture(field).pixelColor(x, y).rgb(), appThemeOf(&scope).scheme.error.rgb());
}

}  // namespace
}  // namespace vorblen
