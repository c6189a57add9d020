// The kit's families on Xvfb, light and dark, at 1x and 2x, against the committed references.
#include <QApplication>
#include <QCursor>
#include <QWidget>
#include <memory>

#include <gtest/gtest.h>

#include "app/ui/app_theme.h"
#include "tests/support/before_application.h"
#include "tests/support/screens.h"
#include "tests/ui/gallery.h"

namespace vorblen {
namespace {

// Compares whole control families with stored pictures in both brightnesses and at two scales,
// then tests the comparer itself. The picture cases share expectFamily, which needs the display
// set up by this flag before the application exists. The comparer case makes its own variants of
// one picture and expects an empty string for a match, text for a difference.
const bool kOnXvfb = test::runBeforeApplication(&test::useXvfb);

// "controls" yields four names: "controls-light", "controls-light@2x" and the same pair for dark.
// A failed assert ends this family's remaining passes.
void expectFamily(const QString& family) {
    // The pointer out of the way: hover comes only from the cases that show it.
    QCursor::setPos(1990, 1390);
    for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
        const QString name =
            family + (brightness == Brightness::dark ? QStringLiteral("-dark") : QStringLiteral("-light"));
        SCOPED_TRACE(name.toStdString());
        std::unique_ptr<QWidget> root(gallery::buildFamily(family, brightness, QStringLiteral("en"), QString()));
        ASSERT_NE(root, nullptr);
        root->move(0, 0);
        root->show();
        test::expectLooksLike(root.get(), name);
        test::expectLooksLike(root.get(), name + QStringLiteral("@2x"));
    }
}

TEST(ControlsScreens, LightAndDark) {
    ASSERT_TRUE(kOnXvfb);
    expectFamily(QStringLiteral("controls"));
}

TEST(ControlsScreens, EveryControlIsNamedAndTabbedInOrder) {
    std::unique_ptr<QWidget> root(
        gallery::buildFamily(QStringLiteral("controls"), Brightness::light, QStringLiteral("en"), QString()));
    root->show();
    test::expectAccessible(root.get());
}

TEST(ControlsScreens, ComparerSeesAnAccentButNotNoise) {
    std::unique_ptr<QWidget> root(
        gallery::buildFamily(QStringLiteral("controls"), Brightness::light, QStringLiteral("en"), QString()));
    root->show();
    const QImage picture = root->grab().toImage();
    AppTheme changed = buildAppTheme(Brightness::light);
    // The theme is already built, so the new accent is also copied into the component colours set
    // below.
    changed.colors = changed.colors.copyWith({.accent = QColor(0xFF2D6CDF)});
    changed.scheme.primary = changed.colors.accent;
    changed.components.filledButton.background = changed.colors.accent;
    changed.components.filledButton.gradientTop = changed.colors.accent.lighter(115);
    changed.components.checkBox.fill = changed.colors.accent;
    changed.components.radio.selected = changed.colors.accent;
    changed.components.slider.active = changed.colors.accent;
    changed.components.slider.thumb = changed.colors.accent;
    changed.components.progress.color = changed.colors.accent;
    setThemeScope(root.get(), changed);
    const QImage recoloured = root->grab().toImage();
    EXPECT_FALSE(test::compareScreens(recoloured, picture).isEmpty());

    // Antialiasing noise: every pixel a little off, a few far off.
    QImage noisy = picture.convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y < noisy.height(); ++y) {
        for (int x = 0; x < noisy.width(); ++x) {
            const QRgb p = noisy.pixel(x, y);
            // Red and blue move by d, green by the opposite. At (0,0) a grey of 100 becomes 109,
            // 91, 109; at (1,0) it becomes 93, 107, 93. The bounds matter because qRgb keeps only
            // the low eight bits, so 259 would turn into 3.
            const int d = (x + y) % 3 == 0 ? 9 : -7;
            noisy.setPixel(
                x, y, qRgb(qBound(0, qRed(p) + d, 255), qBound(0, qGreen(p) - d, 255), qBound(0, qBlue(p) + d, 255)));
        }
    }
    // At most one pixel in 400 turns magenta, 1200 for an 800 by 600 picture; the two strides
    // scatter them.
    for (int i = 0; i < noisy.width() * noisy.height() / 400; ++i)
        noisy.setPixel((i * 37) % noisy.width(), (i * 53) % noisy.height(), qRgb(255, 0, 255));
    EXPECT_EQ(test::compareScreens(noisy, picture), QString());
    // The corner is cut from the picture itself, so the difference in size must be reported.
    EXPECT_FALSE(test::compareScreens(picture.copy(0, 0, 100, 100), picture).isEmpty());
}

TEST(TypeScreens, LightAndDark) {
    ASSERT_TRUE(kOnXvfb);
    expectFamily(QStringLiteral("type"));
}

}  // namespace
}  // namespace vorblen
