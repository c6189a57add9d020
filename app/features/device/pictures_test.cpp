// Pictures in the conversation offscreen: PNG sizes, the thumbnail cache, image replies and their
// viewer, saving into the picture folder, and the user bubble's thumbnails, mode line, file chips
// and sources.
#include <QBuffer>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "app/features/device/device_pages.h"
#include "app/features/device/image_answer.h"
#include "app/features/device/user_bubble.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/app_dialog.h"
#include "app/ui/app_style.h"
#include "app/ui/app_theme.h"
#include "app/ui/motion.h"
#include "app/ui/toast.h"
#include "tests/support/pictures_folder.h"
#include "tests/support/qt_loop.h"

// The fixtures name only the fields that matter to a case; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vorblen {
namespace {

// The scopes go on the root before a test builds its widgets, because those take their theme,
// motion setting and texts from a parent. The caller owns the root, and through Qt's parent links
// also whatever is added to its layout. It is returned hidden; a test that needs it on screen
// calls show() itself.
std::unique_ptr<QWidget> picturesRoot() {
    installAppStyle();
    auto root = std::make_unique<QWidget>();
    setThemeScope(root.get(), Brightness::light);
    setMotionScope(root.get(), true);
    setLocalizationScope(root.get(), AppLocale::fromTag(QStringLiteral("en")));
    setOverlayHost(root.get());
    root->resize(720, 900);
    auto* column = new QVBoxLayout(root.get());
    column->setContentsMargins(20, 20, 20, 20);
    return root;
}

// QBuffer writes straight into `bytes`, so once save() returns the array holds the complete file.
// `format` is the name Qt picks its image writer by, here "PNG" or "JPEG".
QByteArray encoded(const QImage& image, const char* format) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

// RGB32 has no alpha channel, so the same image can be written as PNG or as JPEG. Two calls with
// the same size and format but another colour give different bytes, which lets a test tell its
// pictures apart.
QByteArray pictureBytes(int width, int height, const char* format = "PNG", QColor colour = Qt::darkCyan) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    return encoded(image, format);
}

QString base64Of(const QByteArray& bytes) {
    return QString::fromLatin1(bytes.toBase64());
}

// The CRC-32 that PNG chunks carry, worked out bit by bit without a table. It starts from all ones
// and is inverted at the end, as the PNG standard asks.
quint32 pngCrc(const QByteArray& bytes) {
    quint32 crc = 0xFFFFFFFFu;
    for (char byte : bytes) {
        // char may be signed. Without the cast a byte such as 0x89 would widen to 0xFFFFFF89 and
        // disturb the upper 24 bits.
        crc ^= static_cast<quint8>(byte);
        // The bracket is a mask instead of a branch: a low bit of 1 gives 0u - 1 = 0xFFFFFFFF, so
        // the polynomial is applied, and a low bit of 0 gives 0, so only the shift remains.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xFFFFFFFFu;
}

// Overwrites four bytes in place, highest first, so `at + 3` must already lie inside the array.
// For 16385 = 0x4001 the shifts 24, 16, 8 and 0 write 00 00 40 01.
void putBigEndian(QByteArray& bytes, int at, quint32 value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (24 - 8 * i)) & 0xFF);
}

// A PNG whose header is patched (checksum too) to claim another size; the body stays the small one.
QByteArray claimingSize(quint32 width, quint32 height) {
    QByteArray bytes = pictureBytes(4, 4);
    // A PNG starts with 8 signature bytes, then the header chunk: its length at 8, its type at 12,
    // the width at 16, the height at 20 and five more bytes up to 28.
    putBigEndian(bytes, 16, width);
    putBigEndian(bytes, 20, height);
    // The checksum covers the type and the 13 data bytes, 4 + 13 = 17 from offset 12, and is
    // stored right after them at 12 + 17 = 29. It has to come last, since it depends on both sizes
    // written above.
    putBigEndian(bytes, 29, pngCrc(bytes.mid(12, 17)));
    return bytes;
}

// Most inputs come from claimingSize, so extreme sizes can be tested without allocating such
// pictures. The results show that each side must lie between 1 and 16384 and that anything but a
// PNG gives nullopt.
TEST(Pictures, PngSizeReadsTheHeaderWithinItsLimits) {
    struct Case {
        const char* name;
        QByteArray bytes;
        std::optional<QSize> size;
    };
    QByteArray wrongSignature = claimingSize(100, 100);
    // Byte 1 is the 'P' of the signature. The rest stays a valid header, so only the signature
    // check can refuse this input.
    wrongSignature[1] = 'Q';
    // The height occupies bytes 20 to 23, so 24 bytes are the least that hold both sizes and 23
    // cut the last one short. 0x80000000 would turn negative in a signed 32-bit int and slip under
    // an upper limit, so it gets its own case.
    const std::vector<Case> cases{
        {"a real PNG", pictureBytes(1024, 768), QSize(1024, 768)},
        {"23 bytes", claimingSize(100, 100).left(23), std::nullopt},
        {"24 bytes", claimingSize(100, 100).left(24), QSize(100, 100)},
        {"a wrong signature", wrongSignature, std::nullopt},
        {"a JPEG", pictureBytes(64, 48, "JPEG"), std::nullopt},
        {"width 0", claimingSize(0, 100), std::nullopt},
        {"16384 square", claimingSize(16384, 16384), QSize(16384, 16384)},
        {"height 16385", claimingSize(100, 16385), std::nullopt},
        {"a side past 32 bits signed", claimingSize(0x80000000u, 10), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pngSize(c.bytes), c.size);
    }
}

// Each case checks an image twice: right after construction, when only the header can be known,
// and again after the decode. Broken input must still end as decoded, with a null picture and a
// box that keeps its width of 320 and some height.
TEST(Pictures, TheAspectIsKnownBeforeTheDecodeAndBadPicturesGiveAnEmptyBoxOfTheUsualWidth) {
    auto root = picturesRoot();
    struct Case {
        const char* name;
        QString base64;
        std::optional<double> aspect;
        bool picture;
    };
    // Only the PNG header is read early, so the JPEG has no aspect yet although it decodes well.
    // The huge header is the opposite case: it yields 16384 / 16384 = 1.0 at once, but its decode
    // fails.
    const std::vector<Case> cases{
        {"PNG 1024 x 768", base64Of(pictureBytes(1024, 768)), 4.0 / 3.0, true},
        {"JPEG", base64Of(pictureBytes(300, 100, "JPEG")), std::nullopt, true},
        {"bad base64", QStringLiteral("!!not base64!!"), std::nullopt, false},
        {"no picture", base64Of("just some words, no picture at all"), std::nullopt, false},
        // 16384 x 16384 x 4 bytes is over Qt's allocation limit: refused, not allocated.
        {"a huge header over a small body", base64Of(claimingSize(16384, 16384)), 1.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto* image = new ChatImage(c.base64, QStringLiteral("t"), 320, root.get());
        root->layout()->addWidget(image);
        // Has to stand before the wait below: the event loop has not been spun for this image yet,
        // so the value comes from the header alone.
        EXPECT_EQ(image->aspect(), c.aspect);
        // decoded() means finished, not successful. If it stayed false for bad input, the last
        // three cases would time out here.
        ASSERT_TRUE(test::spinUntil([&] { return image->decoded(); }));
        EXPECT_EQ(!image->picture().isNull(), c.picture);
        EXPECT_EQ(image->sizeHint().width(), 320);
        EXPECT_GT(image->heightForWidth(320), 0);
        if (c.picture) {
            // The width asked for is in logical pixels and the decoded picture is in device
            // pixels, so with a ratio of 2 the limit is 640 instead of 320.
            EXPECT_LE(image->picture().width(), qRound(320 * image->devicePixelRatioF()));
        }
        image->setBase64(c.base64);  // the same text: no new decode
        EXPECT_EQ(image->decodes(), 1);
    }
}

// The second argument is the widest result wanted, and 0 keeps the picture's own size. The
// oversized header must be refused either way, so asking for a small result is no way around the
// limit. With 320 a 640 x 480 picture is halved to 320 x 240.
TEST(Pictures, AtItsOwnSizeAHeaderOverTheAllocationLimitIsRefused) {
    EXPECT_TRUE(decodePicture(claimingSize(16384, 16384), 0).isNull());
    EXPECT_TRUE(decodePicture(claimingSize(16384, 16384), 320).isNull());
    EXPECT_EQ(decodePicture(pictureBytes(640, 480), 0).size(), QSize(640, 480));
    EXPECT_EQ(decodePicture(pictureBytes(640, 480), 320).size(), QSize(320, 240));
    EXPECT_EQ(decodePicture(pictureBytes(100, 50), 320).size(), QSize(100, 50));  // never enlarged
}

// Relies on thumbnailKeys() listing the entries from least to most recently used, each key
// starting with its pixel width. The returned pointers show hits: the same picture at the same
// width gives the same source object, another width gives a new one.
TEST(Pictures, ThumbnailsAreCachedPerPixelWidthAndTheLeastRecentlyUsedGoesFirst) {
    auto root = picturesRoot();
    const QString picture = base64Of(pictureBytes(40, 30));
    std::shared_ptr<PictureSource> wide = base64Thumbnail(root.get(), picture, 180);
    std::shared_ptr<PictureSource> small = base64Thumbnail(root.get(), picture, 64);
    EXPECT_NE(wide, small);
    EXPECT_EQ(base64Thumbnail(root.get(), picture, 180), wide);  // a hit, now the newest
    const QStringList keys = thumbnailKeys();
    // At least two, not exactly two: the cache is shared by the whole process, so tests that ran
    // earlier may have left entries in it.
    ASSERT_GE(keys.size(), 2);
    EXPECT_TRUE(keys.last().startsWith(QStringLiteral("180:")));
    // The hit above moved the wide thumbnail to the end, so the order is now small, then wide, and
    // the small one is second from last.
    const QString smallKey = keys.at(keys.size() - 2);
    EXPECT_TRUE(smallKey.startsWith(QStringLiteral("64:")));
    // 63 new pictures fill the cache with the wide one still in; one more evicts it.
    for (int i = 0; i < 63; ++i) base64Thumbnail(root.get(), base64Of(QByteArray::number(i) + "-a"), 180);
    // With the wide entry the 63 new ones make 64, which is the capacity, so everything older has
    // gone, the small thumbnail included.
    EXPECT_FALSE(thumbnailKeys().contains(smallKey));
    EXPECT_EQ(thumbnailKeys().size(), 64);
    // This hit also makes the wide entry the newest again. The next insertion therefore pushes out
    // the oldest of the 63, and the wide key, keys.last(), is still there at the end.
    EXPECT_EQ(base64Thumbnail(root.get(), picture, 180), wide);
    base64Thumbnail(root.get(), base64Of("one more"), 180);
    EXPECT_EQ(thumbnailKeys().size(), 64);
    EXPECT_TRUE(thumbnailKeys().contains(keys.last()));
}

// The name is built from the time stamp, with a counter when that name is taken, and the extension
// from the leading bytes of the data. Data whose format is not recognised, empty data and a folder
// that can't be created all give nullopt.
TEST(Pictures, SavedPicturesNeverOverwriteAndTakeTheirSignaturesExtension) {
    QTemporaryDir dir;
    // Neither "Pictures" nor "made" exists yet, so the first save also has to create both levels.
    const QString folder = dir.filePath(QStringLiteral("Pictures/made"));
    const QByteArray png = pictureBytes(8, 8);
    const QByteArray jpeg = pictureBytes(8, 8, "JPEG");
    // The length has to be given: the literal contains zero bytes, and without it the array would
    // end after "RIFF\x10", 5 bytes instead of 16.
    const QByteArray webp = QByteArray("RIFF\x10\0\0\0WEBPVP8 ", 16);
    EXPECT_EQ(writeGalleryPicture(folder, png, 1700000000123), folder + QStringLiteral("/Vorblen-1700000000123.png"));
    EXPECT_EQ(writeGalleryPicture(folder, png, 1700000000123), folder + QStringLiteral("/Vorblen-1700000000123-2.png"));
    // Names are compared with their extension, so the JPEG finds its plain name free although two
    // PNGs have the same stamp. The PNG after it finds the plain name and -2 taken and gets -3.
    EXPECT_EQ(writeGalleryPicture(folder, jpeg, 1700000000123), folder + QStringLiteral("/Vorblen-1700000000123.jpg"));
    EXPECT_EQ(writeGalleryPicture(folder, png, 1700000000123), folder + QStringLiteral("/Vorblen-1700000000123-3.png"));
    EXPECT_EQ(writeGalleryPicture(folder, webp, 5), folder + QStringLiteral("/Vorblen-5.webp"));
    EXPECT_EQ(writeGalleryPicture(folder, "no picture", 6), std::nullopt);
    EXPECT_EQ(writeGalleryPicture(folder, {}, 7), std::nullopt);
    // Read back after the later saves with the same stamp, to show that the first file still holds
    // its own bytes.
    QFile first(folder + QStringLiteral("/Vorblen-1700000000123.png"));
    ASSERT_TRUE(first.open(QIODevice::ReadOnly));
    EXPECT_EQ(first.readAll(), png);
    // A folder that cannot be made: under a plain file.
    QFile blocker(dir.filePath(QStringLiteral("file")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // The path leads through a plain file, so the folder can't be created and the result is
    // nullopt, although the data is a good PNG.
    EXPECT_EQ(writeGalleryPicture(dir.filePath(QStringLiteral("file/Pictures")), png, 8), std::nullopt);
}

using test::PicturesFolder;

// Returns the first label text that isn't empty, or an empty string when no toast is up, so a test
// can poll it until a toast appears.
QString shownToastText(QWidget* root) {
    QWidget* toast = shownToast(root);
    if (!toast) return {};
    for (QLabel* label : toast->findChildren<QLabel*>()) {
        if (!label->text().isEmpty()) return label->text();
    }
    return {};
}

// The two pictures differ in colour and shape, so the saved bytes tell which one was written. The
// regenerate callback is left empty, and then its button must not exist at all.
TEST(Pictures, AReplyShowsItsPicturesTaggedByIndexAndSavesTheFirst) {
    // Declared before the folder object, so it is destroyed after it and the directory outlives
    // everything that uses it.
    QTemporaryDir home;
    const QString pictures = home.filePath(QStringLiteral("Pictures"));
    PicturesFolder folder(pictures);
    auto root = picturesRoot();
    const QByteArray first = pictureBytes(64, 48, "PNG", Qt::red);
    const QByteArray second = pictureBytes(48, 64, "PNG", Qt::blue);
    ChatMessage reply{.role = QStringLiteral("assistant"),
                      .at = ChatTime(QDateTime::fromMSecsSinceEpoch(1700000000123, Qt::UTC), 456),
                      .images = {base64Of(first), base64Of(second)},
                      .kind = MessageKind::image,
                      .note = QStringLiteral("1024×768 · 3.2 s · Dream XL")};
    int forks = 0;
    auto* answer = new ImageAnswer(
        reply, {}, [&] { ++forks; }, root.get());
    root->layout()->addWidget(answer);
    root->show();
    ASSERT_EQ(answer->images().size(), 2);
    // The tag is the time in microseconds plus the picture's index: 1700000000123 ms followed by
    // 456 µs gives 1700000000123456, then -0 and -1.
    EXPECT_EQ(answer->images().at(0)->tag(), QStringLiteral("1700000000123456-0"));
    EXPECT_EQ(answer->images().at(1)->tag(), QStringLiteral("1700000000123456-1"));
    EXPECT_EQ(answer->findChild<QLabel*>("image-note")->accessibleName(), *reply.note);
    EXPECT_EQ(answer->findChild<QWidget*>("regenerate-image"), nullptr);
    QTest::mouseClick(answer->findChild<QWidget*>("fork-image"), Qt::LeftButton);
    EXPECT_EQ(forks, 1);

    QTest::mouseClick(answer->findChild<QWidget*>("save-image"), Qt::LeftButton);
    // Saving ends some time after the click. The toast is the sign that it is over, so the file is
    // looked at only after this wait.
    ASSERT_TRUE(test::spinUntil([&] { return !shownToastText(root.get()).isEmpty(); }));
    EXPECT_EQ(shownToastText(root.get()), QStringLiteral("Saved to gallery"));
    // Equal bytes, not just an equal picture: the reply's data is stored as it came, without being
    // encoded again.
    EXPECT_EQ(test::savedPicture(pictures), first);
}

TEST(Pictures, AGalleryThatRefusesShowsTheFailureToast) {
    QTemporaryDir home;
    QFile blocker(home.filePath(QStringLiteral("file")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    PicturesFolder folder(home.filePath(QStringLiteral("file/Pictures")));
    auto root = picturesRoot();
    root->show();
    // `saved` starts as true, the opposite of what is expected, so the check below can only pass
    // if the callback really delivered false.
    bool done = false, saved = true;
    QCoro::connect(saveImageToGallery(root.get(), base64Of(pictureBytes(8, 8))), root.get(), [&](bool ok) {
        saved = ok;
        done = true;
    });
    // The callback writes to locals of this test by reference, so the test must not go on before
    // it has run.
    ASSERT_TRUE(test::spinUntil([&] { return done; }));
    EXPECT_FALSE(saved);
    EXPECT_EQ(shownToastText(root.get()),
              QStringLiteral("Save failed. Allow Vorblen to access photos in system settings."));
}

// The counterpart of the reply with pictures: here the regenerate callback is set, so its button
// appears, while the note and the save button are missing because there is nothing to show or
// save.
TEST(Pictures, AReplyWithoutPicturesOrNoteShowsOnlyItsButtons) {
    auto root = picturesRoot();
    ChatMessage reply{.role = QStringLiteral("assistant"), .kind = MessageKind::image};
    auto* answer = new ImageAnswer(
        reply, [] {}, [] {}, root.get());
    root->layout()->addWidget(answer);
    EXPECT_TRUE(answer->images().isEmpty());
    EXPECT_EQ(answer->findChild<QWidget*>("image-note"), nullptr);
    EXPECT_EQ(answer->findChild<QWidget*>("save-image"), nullptr);
    EXPECT_NE(answer->findChild<QWidget*>("regenerate-image"), nullptr);
    EXPECT_NE(answer->findChild<QWidget*>("fork-image"), nullptr);
}

// The answer sits in the stack's first page, and a tap puts the viewer on top of it as the current
// page. Zoom is kept between 1 and 8, and the offset is kept to what overhangs the view.
TEST(Pictures, ATapOpensTheViewerWithTheSameTagWhichZoomsAndPansWithinLimits) {
    installAppStyle();
    QWidget window;
    setThemeScope(&window, Brightness::light);
    setMotionScope(&window, true);
    setLocalizationScope(&window, AppLocale::fromTag(QStringLiteral("en")));
    auto* home = new QWidget;
    auto* stack = new PageStack(home, &window);
    // The window has no layout, so the stack would not follow its size; it is set by hand to match
    // the window.
    stack->resize(800, 600);
    ChatMessage reply{.role = QStringLiteral("assistant"),
                      .at = ChatTime(QDateTime::fromMSecsSinceEpoch(1000, Qt::UTC)),
                      .images = {base64Of(pictureBytes(400, 300))},
                      .kind = MessageKind::image};
    auto* column = new QVBoxLayout(home);
    auto* answer = new ImageAnswer(
        reply, {}, [] {}, home);
    column->addWidget(answer);
    window.resize(800, 600);
    window.show();
    QTest::mouseClick(answer->images().first(), Qt::LeftButton);
    auto* viewer = qobject_cast<ImageViewerPage*>(stack->currentWidget());
    ASSERT_NE(viewer, nullptr);
    PanZoomView* view = viewer->view();
    // The viewer holds a ChatImage of its own with its own decode, so the answer's picture being
    // ready says nothing about this one.
    ASSERT_TRUE(test::spinUntil([&] { return view->findChild<ChatImage*>()->decoded(); }));
    EXPECT_EQ(view->findChild<ChatImage*>()->tag(), answer->images().first()->tag());
    EXPECT_EQ(view->findChild<ChatImage*>()->picture().width(), 400);  // the viewer decodes at full size
    const QPointF centre(view->width() / 2.0, view->height() / 2.0);
    view->panBy({50, 0});  // fitted, nothing overhangs: no pan
    EXPECT_EQ(view->offset(), QPointF(0, 0));
    // 30 steps of 1.2 would multiply the zoom by about 237. Starting from 1 the limit of 8 is
    // passed at the twelfth step, since 1.2^11 is about 7.4 and 1.2^12 about 8.9.
    for (int i = 0; i < 30; ++i) view->zoomBy(1.2, centre);
    EXPECT_DOUBLE_EQ(view->zoom(), 8.0);
    view->panBy({100000, -100000});
    // The pan is far larger than the overhang, so the offset must stop somewhere between: moved,
    // but not by the full 100000.
    EXPECT_LT(view->offset().x(), 100000);
    EXPECT_GT(view->offset().x(), 0);
    for (int i = 0; i < 30; ++i) view->zoomBy(1 / 1.2, centre);
    // Exact although 1 / 1.2 is rounded at each step, because the lower limit sets the value. At
    // this zoom nothing overhangs any more, so the offset left by the pan has to return to zero.
    EXPECT_DOUBLE_EQ(view->zoom(), 1.0);
    EXPECT_EQ(view->offset(), QPointF(0, 0));
    QTest::mouseClick(viewer->findChild<QWidget*>("image-viewer-back"), Qt::LeftButton);
    EXPECT_EQ(stack->currentWidget(), home);
}

// ---- The user bubble's parts ------------------------------------------------------------------

TEST(UserBubbleParts, TheModeLineFollowsTheModeAndImagePrompts) {
    const AppLocalizations& l10n = lookupAppLocalizations(AppLocale::fromTag(QStringLiteral("en")));
    struct Case {
        std::optional<QString> mode;
        MessageKind kind;
        // Also says whether a label is expected at all: nullopt stands for a message without a
        // mode line.
        std::optional<AppIcon> icon;
        QString text;
    };
    const std::vector<Case> cases{
        {QStringLiteral("plan"), MessageKind::text, AppIcon::checklist, QStringLiteral("Plan first")},
        {QStringLiteral("search"), MessageKind::text, AppIcon::globeSearch, QStringLiteral("Wikipedia")},
        {QStringLiteral("research"), MessageKind::text, AppIcon::searchList, QStringLiteral("Research")},
        {QStringLiteral("web"), MessageKind::text, AppIcon::globe, QStringLiteral("Read web page")},
        {std::nullopt, MessageKind::image, AppIcon::brush, QStringLiteral("Image prompt")},
        {std::nullopt, MessageKind::text, std::nullopt, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        const std::optional<ModeLabel> label =
            modeLabel(l10n, {.role = QStringLiteral("user"), .kind = c.kind, .mode = c.mode});
        // Stops the case on a mismatch, so past the next line a label is present and `*c.icon` may
        // be read.
        ASSERT_EQ(label.has_value(), c.icon.has_value());
        if (!label) continue;
        EXPECT_EQ(label->icon, *c.icon);
        EXPECT_EQ(label->text, c.text);
    }
}

// A chip counts as truncated when it holds less text than `chars` states: "abc" with 3 is whole,
// "ab" with 90000 is cut. Truncation shows both in the detail text and in its colour.
TEST(UserBubbleParts, FileChipsShowTheirKindSizeAndTruncation) {
    struct Case {
        QString name;
        AppIcon icon;
    };
    // The names also cover an upper-case extension, paths with either kind of slash and a name
    // without an extension, which falls back to the code icon.
    for (const Case& c :
         {Case{QStringLiteral("Report.DOCX"), AppIcon::document},
          Case{QStringLiteral("C:\\docs\\paper.pdf"), AppIcon::document},
          Case{QStringLiteral("deck.pptx"), AppIcon::slides}, Case{QStringLiteral("a/b/data.tsv"), AppIcon::table},
          Case{QStringLiteral("notes.markdown"), AppIcon::book}, Case{QStringLiteral("README"), AppIcon::code},
          Case{QStringLiteral("main.rs"), AppIcon::code}}) {
        EXPECT_EQ(fileIcon(c.name), c.icon) << c.name.toStdString();
    }
    auto root = picturesRoot();
    const AppTheme& theme = appThemeOf(root.get());
    FileChip whole({.name = QStringLiteral("notes.md"), .text = QStringLiteral("abc"), .chars = 3}, {}, root.get());
    EXPECT_FALSE(whole.truncated());
    EXPECT_EQ(whole.detail(), QStringLiteral("3 characters"));
    EXPECT_EQ(whole.findChild<QLabel*>("file-detail")->palette().color(QPalette::WindowText), theme.colors.muted);
    // No remove callback was passed, so there is no button, unlike the second chip.
    EXPECT_EQ(whole.findChild<QWidget*>("file-remove"), nullptr);
    int removed = 0;
    FileChip cut(
        {.name = QStringLiteral("big.csv"), .text = QStringLiteral("ab"), .chars = 90000}, [&] { ++removed; },
        root.get());
    EXPECT_TRUE(cut.truncated());
    EXPECT_EQ(cut.detail(), QStringLiteral("90000 characters · Truncated"));
    EXPECT_EQ(cut.findChild<QLabel*>("file-detail")->palette().color(QPalette::WindowText), theme.colors.warning);
    QTest::mouseClick(cut.findChild<QWidget*>("file-remove"), Qt::LeftButton);
    EXPECT_EQ(removed, 1);
}

// Catches what the source rows hand to the desktop's opener.
class OpenedUrls : public QObject {
    Q_OBJECT
public:
    // Qt calls a URL handler by the slot's name, so open() must remain a slot under that name.
    // Schemes that should be refused are registered too: if one got through, it would show up in
    // `opened` instead of starting a program.
    OpenedUrls() {
        for (const char* scheme : {"http", "https", "ftp", "file", "javascript"})
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "open");
    }
    // Handlers are registered for the whole process, so the same schemes are released here and
    // later tests get the normal behaviour back.
    ~OpenedUrls() override {
        for (const char* scheme : {"http", "https", "ftp", "file", "javascript"})
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    }
    // Holds the addresses in the order they were opened, so a test can compare the whole list at
    // once.
    QStringList opened;

public slots:
    void open(const QUrl& url) { opened << url.toString(); }
};

TEST(UserBubbleParts, SourcesOpenOnlyHttpAndHttps) {
    OpenedUrls urls;
    auto root = picturesRoot();
    // Two of the six may open. "Broken" has the right scheme, but the space in its host makes it
    // an invalid URL, so a check of the scheme alone would not be enough.
    const std::vector<WebSource> sources{
        {.title = QStringLiteral("Cache - Wikipedia"), .url = QStringLiteral("https://en.wikipedia.org/wiki/Cache")},
        {.title = QStringLiteral("Old mirror"), .url = QStringLiteral("ftp://mirror.example.org/cache")},
        {.title = QStringLiteral("Local"), .url = QStringLiteral("file:///etc/passwd")},
        {.title = QStringLiteral("Script"), .url = QStringLiteral("javascript:alert(1)")},
        {.title = QStringLiteral("Broken"), .url = QStringLiteral("http://exa mple.org/%%")},
        {.title = QStringLiteral("Plain"), .url = QStringLiteral("http://example.org/a")},
    };
    auto* list = new SourceList(sources, root.get());
    root->layout()->addWidget(list);
    root->show();
    // The count includes the sources that will not open: they are still listed, only their click
    // does nothing.
    EXPECT_EQ(list->accessibleName(), QStringLiteral("6 sources"));
    for (int i = 1; i <= 6; ++i)
        QTest::mouseClick(list->findChild<QWidget*>(QStringLiteral("source-%1").arg(i)), Qt::LeftButton);
    // Comparing the whole list also proves that the four other clicks opened nothing.
    EXPECT_EQ(urls.opened, (QStringList{QStringLiteral("https://en.wikipedia.org/wiki/Cache"),
                                        QStringLiteral("http://example.org/a")}));
}

// The mode line does not depend on the text: it is there although the message has only pictures,
// while the text bubble is left out.
TEST(UserBubbleParts, PicturesWithoutTextShowThumbnailsAndNoTextBubble) {
    auto root = picturesRoot();
    ChatMessage message{.role = QStringLiteral("user"),
                        .images = {base64Of(pictureBytes(300, 200)), QStringLiteral("%%broken%%")},
                        .mode = QStringLiteral("search")};
    auto* bubble = new UserBubble(message, true, {}, root.get());
    root->layout()->addWidget(bubble);
    root->show();
    const QList<Thumbnail*> thumbnails = bubble->findChildren<Thumbnail*>();
    ASSERT_EQ(thumbnails.size(), 2);
    // ready() must also become true for the text that is no picture, or this wait would run out.
    EXPECT_TRUE(test::spinUntil([&] { return thumbnails[0]->ready() && thumbnails[1]->ready(); }));
    // The width is fixed at 180 and the height follows the picture: 180 * 200 / 300 = 120.
    EXPECT_EQ(thumbnails[0]->sizeHint(), QSize(180, 120));
    EXPECT_EQ(thumbnails[1]->sizeHint().width(), 180);  // an empty box of the usual width
    EXPECT_EQ(bubble->findChild<QWidget*>("user-text"), nullptr);
    EXPECT_EQ(bubble->findChild<QWidget*>("mode-label")->accessibleName(), QStringLiteral("Wikipedia"));
}

}  // namespace
}  // namespace vorblen

#include "pictures_test.moc"
