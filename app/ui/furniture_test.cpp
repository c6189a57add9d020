// The page furniture, the brand mark and the icons, offscreen.
#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "app/l10n/app_localizations.h"
#include "app/store/platform_security.h"
#include "app/ui/app_icons.h"
#include "app/ui/app_mark.h"
#include "app/ui/app_style.h"
#include "app/ui/app_theme.h"
#include "app/ui/copy_row.h"
#include "app/ui/empty_state.h"
#include "app/ui/status_banner.h"
#include "app/ui/status_pill.h"
#include "app/ui/toast.h"
#include "tests/support/qt_loop.h"

namespace vorblen {
namespace {

// Over a registry nobody answers; copies are recorded.
class RecordingPlatform : public ChannelPlatformSecurity {
public:
    RecordingPlatform() : ChannelPlatformSecurity(std::make_shared<MethodChannels>(), QStringLiteral("vorblen.app")) {}
    // Keeps the text in memory in place of a platform call and completes without waiting. The text
    // is taken by value, so the coroutine holds its own copy.
    QCoro::Task<> copySensitive(QString text) override {
        copies.push_back(text);
        co_return;
    }
    std::vector<QString> copies;
};

// Gives each test a themed window with a column to put widgets in. The theme is set before any
// widget is placed, since some read their colours while being built. The window owns the layout
// and the placed widgets and deletes them with itself.
class FurnitureTest : public ::testing::Test {
public:
    FurnitureTest() {
        m_window.resize(600, 400);
        setThemeScope(&m_window, Brightness::light);
        m_layout = new QVBoxLayout(&m_window);
    }
    // The clipboard's platform is set through a static call and outlives a test, so it is reset
    // here; otherwise a later test would go on using this one's recorder.
    ~FurnitureTest() override { PrivateClipboard::setPlatform(nullptr); }

    // Adds the widget and shows the window, so that it gets a real geometry. The concrete type is
    // returned so that tests can use its own methods without a cast.
    template <typename W>
    W* place(W* widget) {
        m_layout->addWidget(widget);
        m_window.show();
        return widget;
    }

    QWidget m_window;
    QVBoxLayout* m_layout;
};

TEST_F(FurnitureTest, AMaskedCopyRowCopiesTheRealValue) {
    auto platform = std::make_shared<RecordingPlatform>();
    PrivateClipboard::setPlatform(platform);
    auto* row = place(new CopyRow({.label = QStringLiteral("Key"),
                                   .value = QStringLiteral("sk-live-1234"),
                                   .shown = QStringLiteral("sk-••••"),
                                   .key = QStringLiteral("api-key")},
                                  &m_window));
    // The row shows the masked text while the copy further down must carry the full value; the two
    // strings differ so that a mix-up would be seen.
    EXPECT_EQ(row->shownText(), QStringLiteral("sk-••••"));
    EXPECT_EQ(row->copyButton()->text(), lookupAppLocalizations(AppLocale(QStringLiteral("en"))).copyButton());
    row->copyButton()->click();
    // The copy runs as a coroutine, so the test turns the event loop until the toast appears, and
    // looks at the recorded copies after that.
    ASSERT_TRUE(test::spinUntil([&] { return shownToast(&m_window) != nullptr; }));
    // An assertion rather than an expectation, because the next line reads the first element.
    ASSERT_EQ(platform->copies.size(), 1u);
    EXPECT_EQ(platform->copies[0], QStringLiteral("sk-live-1234"));
    EXPECT_EQ(shownToast(&m_window)->accessibleName(),
              lookupAppLocalizations(AppLocale(QStringLiteral("en"))).copied());
}

TEST_F(FurnitureTest, AnErrorBannerWithAnActionKeepsSixPixelsAtItsRight) {
    auto* plain = place(new StatusBanner({.tone = BannerTone::error, .text = QStringLiteral("Disk full")}, &m_window));
    auto* acting = place(new StatusBanner({.tone = BannerTone::error,
                                           .text = QStringLiteral("Disk full"),
                                           .action = BannerAction{QStringLiteral("Retry"), {}, QStringLiteral("retry")},
                                           .key = QStringLiteral("storage-error")},
                                          &m_window));
    // A fresh button sits at x = 0 until the layout has run, so a positive x shows that it has
    // been placed.
    ASSERT_TRUE(test::spinUntil([&] { return acting->actionButton()->x() > 0; }));
    m_window.layout()->activate();
    // Without an action the right margin is 14 px; with one, the button's own edge ends 6 px from
    // the banner's.
    EXPECT_EQ(plain->layout()->contentsMargins().right(), 14);
    // QRect::right() is one less than x + width, hence the - 1. In a banner 600 wide, a button at
    // x = 514 and 80 wide has right() = 593, and 600 - 593 - 1 = 6.
    EXPECT_EQ(acting->width() - acting->actionButton()->geometry().right() - 1, 6)
        << acting->width() << " " << acting->actionButton()->geometry().x() << " "
        << acting->actionButton()->geometry().width();
    // The alert role lets assistive technology treat the error as a message rather than as plain
    // text.
    EXPECT_EQ(QAccessible::queryAccessibleInterface(acting)->role(), QAccessible::AlertMessage);
    EXPECT_EQ(acting->objectName(), QStringLiteral("storage-error"));
    // The action reads in the banner's own text colour, not the accent.
    EXPECT_EQ(acting->actionButton()->property(kButtonForegroundProperty).value<QColor>(),
              appThemeOf(&m_window).colors.onDanger);
}

TEST_F(FurnitureTest, APillWithoutColoursUsesTintAndOnTint) {
    const AppColors& colors = appThemeOf(&m_window).colors;
    auto* plain = place(new StatusPill({.text = QStringLiteral("Idle")}, &m_window));
    EXPECT_EQ(plain->fillColor(), colors.tint);
    EXPECT_EQ(plain->textColor(), colors.onTint);
    // Colours given in the spec take the place of the default tint.
    auto* green = place(new StatusPill(
        {.text = QStringLiteral("Online"), .fill = colors.successFill, .color = colors.onSuccessFill}, &m_window));
    EXPECT_EQ(green->fillColor(), colors.successFill);
    // Drawn: the capsule's middle left holds the fill.
    ASSERT_TRUE(test::spinUntil([&] { return plain->width() > 20; }));
    EXPECT_EQ(plain->grab().toImage().pixelColor(6, plain->height() / 2), colors.tint);
}

TEST_F(FurnitureTest, AnEmptyStateWithoutTitlePutsTheMessageSixteenPixelsUnderTheIcon) {
    auto* empty = place(new EmptyState({.icon = AppIcon::info, .message = QStringLiteral("No models yet")}, &m_window));
    ASSERT_TRUE(test::spinUntil([&] { return empty->height() > 0; }));
    QWidget* icon = nullptr;
    // The disc's class is local to its source file, so it is found by the property it sets on
    // itself.
    for (QWidget* child : empty->findChildren<QWidget*>()) {
        if (child->property("emptyIcon").toBool()) icon = child;
    }
    ASSERT_NE(icon, nullptr);
    auto* message = empty->findChild<QLabel*>(QStringLiteral("empty-message"));
    // The title label must not exist at all: an empty one would still bring its height and 6 px of
    // spacing.
    EXPECT_EQ(empty->findChild<QLabel*>(QStringLiteral("empty-title")), nullptr);
    // Both geometries are relative to the same parent, and QRect::bottom() is y + height - 1. An
    // icon at y = 32 and 48 high has bottom 79, so a message at 96 gives 96 - 79 - 1 = 16.
    EXPECT_EQ(message->geometry().top() - icon->geometry().bottom() - 1, 16);
}

TEST_F(FurnitureTest, TheMarkIsAGraphicNamedWithTheTitle) {
    auto* mark = place(new AppMark(56, &m_window));
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(mark);
    EXPECT_EQ(face->role(), QAccessible::Graphic);
    // The mark shows no text, so its accessible name has to come from the translated title.
    EXPECT_EQ(face->text(QAccessible::Name), lookupAppLocalizations(AppLocale(QStringLiteral("en"))).appTitle());
    EXPECT_EQ(mark->size(), QSize(56, 56));
}

TEST(BrandMark, PaintsInsideTheRoundedTileAndRestoresThePainter) {
    QImage image(100, 100, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    // A shifted and half-transparent painter, so that a paint call which reset the state to
    // defaults instead of restoring it would fail the checks below.
    painter.translate(3, 4);
    painter.setOpacity(0.5);
    const QTransform before = painter.transform();
    BrandMarkPainter().paint(painter, 90);
    EXPECT_EQ(painter.transform(), before);
    EXPECT_EQ(painter.opacity(), 0.5);
    EXPECT_FALSE(painter.hasClipping());
    // The painter is ended before the image's pixels are read.
    painter.end();
    // The shift is (3, 4), so this pixel is (1, 1) within the tile, which the rounding cuts away.
    // The next one is (45, 6), in the middle near the top; at opacity 0.5 a solid colour has an
    // alpha of about 128, hence the limit of 100. The tile ends at x = 93 and y = 94, so (96, 96)
    // lies beyond it.
    EXPECT_EQ(qAlpha(image.pixel(4, 5)), 0);      // the clipped corner
    EXPECT_GT(qAlpha(image.pixel(48, 10)), 100);  // the tile
    EXPECT_EQ(qAlpha(image.pixel(96, 96)), 0);    // outside its 90 px
    const QIcon icon = brandMarkIcon();
    EXPECT_EQ(icon.availableSizes().first(), QSize(16, 16));
    EXPECT_EQ(icon.availableSizes().last(), QSize(256, 256));
}

TEST(AppIcons, EveryIconDrawsInItsColour) {
    // Walks the enumerators by number, so it covers those from checkCircle to masks; an icon
    // declared outside that range is not tested here.
    for (int i = static_cast<int>(AppIcon::checkCircle); i <= static_cast<int>(AppIcon::masks); ++i) {
        SCOPED_TRACE(i);
        // A 24 px icon at a scale of 2 gives an image of 48 by 48 device pixels.
        const QImage image = appIcon(static_cast<AppIcon>(i), QColor(200, 10, 10), 24, 2).toImage();
        ASSERT_EQ(image.size(), QSize(48, 48));
        int inked = 0;
        for (int y = 0; y < 48; ++y) {
            for (int x = 0; x < 48; ++x) {
                const QColor pixel = image.pixelColor(x, y);
                // Looks only at nearly opaque pixels: at the antialiased edges, low alpha makes
                // the stored colour imprecise. The tolerance of 3 covers what rounding remains.
                if (pixel.alpha() > 200) {
                    ++inked;
                    EXPECT_NEAR(pixel.red(), 200, 3);
                    EXPECT_NEAR(pixel.green(), 10, 3);
                }
            }
        }
        // Guards against an icon that draws nothing, for which the colour checks above would pass
        // without having run.
        EXPECT_GT(inked, 20);
    }
    // The value none gives a null image, not a blank one of the requested size.
    EXPECT_TRUE(appIcon(AppIcon::none, Qt::black, 24).isNull());
}

}  // namespace
}  // namespace vorblen
