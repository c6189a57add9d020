// The context meter on Xvfb, light and dark, against the committed references.
#include <QApplication>
#include <QBuffer>
#include <QPainter>
#include <QPlainTextEdit>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "app/features/device/chat_commands.h"
#include "app/features/device/composer.h"
#include "app/features/device/context_meter.h"
#include "app/features/device/host_title.h"
#include "app/features/device/tune_dialog.h"
#include "app/features/device/user_bubble.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/app_dialog.h"
#include "app/ui/app_style.h"
#include "app/ui/app_theme.h"
#include "app/ui/motion.h"
#include "tests/support/before_application.h"
#include "tests/support/qt_loop.h"
#include "tests/support/screens.h"

namespace vorblen {
namespace {

// Set from a global's initialiser because Qt chooses its platform while the QApplication is
// constructed; a call from a test body would come too late to change it.
const bool kChatToolsOnXvfb = test::runBeforeApplication(&test::useXvfb);

// Holds one themed root widget at a time for the picture tests. Each test loops over light and
// dark, builds its widgets under a new root and compares the result with a reference named after
// the shade.
class ChatToolScreenshots : public ::testing::Test {
protected:
    // Each call replaces m_root and so deletes the previous pass's whole widget tree; pointers
    // kept from that pass dangle afterwards. The theme, language and overlay host are set before
    // the caller adds children, so that these find them while they are being built. The fixed size
    // keeps the picture's dimensions the same from run to run.
    QWidget* root(Brightness brightness, QSize size) {
        installAppStyle();
        m_root = std::make_unique<QWidget>();
        m_root->setObjectName(QStringLiteral("chat-tools-root"));
        setThemeScope(m_root.get(), buildAppTheme(brightness, false));
        setMotionScope(m_root.get(), true);
        setLocalizationScope(m_root.get(), AppLocale::fromTag(QStringLiteral("en")));
        setOverlayHost(m_root.get());
        m_root->setAutoFillBackground(true);
        m_root->setFixedSize(size);
        return m_root.get();
    }
    std::unique_ptr<QWidget> m_root;
};

QString toolShade(Brightness brightness) {
    return brightness == Brightness::dark ? QStringLiteral("dark") : QStringLiteral("light");
}

TEST_F(ChatToolScreenshots, ContextMeterInTheWarningColour) {
    for (Brightness b : {Brightness::light, Brightness::dark}) {
        QWidget* parent = root(b, {620, 84});
        auto* column = new QVBoxLayout(parent);
        column->setContentsMargins(0, 8, 0, 8);
        // A share of 0.32 is above the 0.15 warning bound, and with an empty action there is no
        // button. The second meter, at 0.1, is below the bound and has an action, so one picture
        // holds both the muted line and the warning line with its button.
        column->addWidget(new ContextLeft(0.32, {}, parent));
        column->addWidget(new ContextLeft(
            0.1, [] {}, parent));
        parent->show();
        QCoreApplication::processEvents();
        test::expectAccessible(parent);
        test::expectLooksLike(parent, QStringLiteral("context-meter-") + toolShade(b));
    }
}

TEST_F(ChatToolScreenshots, TuneDialog) {
    for (Brightness b : {Brightness::light, Brightness::dark}) {
        QWidget* parent = root(b, {720, 680});
        parent->show();
        auto shown = showTuneDialog(parent, {.temperature = 0.7, .maxTokens = 4096, .thinking = true});
        QWidget* dialog = nullptr;
        // The predicate assigns while it tests, so dialog keeps the pointer from the last poll.
        // The dialog may not be there as soon as showTuneDialog returns, hence the wait instead of
        // a direct lookup.
        ASSERT_TRUE(test::spinUntil([&] { return (dialog = parent->findChild<QWidget*>("tune-dialog")) != nullptr; }));
        test::spinFor(std::chrono::milliseconds(50));
        test::expectAccessible(dialog);
        test::expectLooksLike(parent, QStringLiteral("tune-dialog-") + toolShade(b));
        // The root goes while the dialog is still open, and the loop then spins so that the
        // pending task can finish before the next pass builds its own root. The dialog and parent
        // pointers must not be used after this.
        m_root.reset();
        test::spinUntil([&] { return shown.isReady(); });
    }
}

TEST_F(ChatToolScreenshots, HostTitleWhileSwitching) {
    for (Brightness b : {Brightness::light, Brightness::dark}) {
        QWidget* parent = root(b, {360, 96});
        auto* column = new QVBoxLayout(parent);
        column->setContentsMargins(12, 8, 12, 8);
        DeviceState state;
        state.status = LinkStatus::connected;
        // A value is put into info first, because the two writes below go through it.
        state.info = HostInfo{};
        state.info->running = true;
        state.info->model = QStringLiteral("Tiny Model 1B");
        auto* running = new HostTitle(parent);
        // This title has no model name to switch to and gets an action; the one below names a
        // target model and gets an empty action. Both share the same connected state, so the
        // picture differs only by these inputs.
        running->setInputs(state, false, std::nullopt, [] {});
        auto* switching = new HostTitle(parent);
        switching->setInputs(state, false, QStringLiteral("Tiny Model copy"), {});
        column->addWidget(running);
        column->addWidget(switching);
        parent->show();
        QCoreApplication::processEvents();
        test::expectAccessible(parent);
        test::expectLooksLike(parent, QStringLiteral("host-title-") + toolShade(b));
    }
}

TEST_F(ChatToolScreenshots, ModelSheetWithTheLockedNote) {
    for (Brightness b : {Brightness::light, Brightness::dark}) {
        QWidget* parent = root(b, {720, 640});
        parent->show();
        ModelMenuLists lists;
        lists.text = {{"t1", "Tiny Model 1B", true}};
        lists.image = {{"i1", "Small Painter", false}};
        lists.currentText = QStringLiteral("t1");
        lists.currentImage = QStringLiteral("i1");
        lists.locked = true;
        auto shown = showModelSheet(parent, lists);
        QWidget* row = nullptr;
        // The wait is for a row from the image list, so the sheet has been filled and not merely
        // opened. The pause after it gives the sheet time to come to rest before the picture is
        // taken.
        ASSERT_TRUE(test::spinUntil([&] { return (row = parent->findChild<QWidget*>("model-option-i1")) != nullptr; }));
        test::spinFor(std::chrono::milliseconds(400));
        test::expectAccessible(parent);
        test::expectLooksLike(parent, QStringLiteral("model-sheet-") + toolShade(b));
        m_root.reset();
        test::spinUntil([&] { return shown.isReady(); });
    }
}

// A small picture for the pending strip: a gradient with a disc, so the crop shows.
QString pendingPicture(QColor from, QColor to, QSize size) {
    // A new QImage of this kind starts with undefined pixels. The gradient fills the whole
    // rectangle, so no random bytes reach the encoder and the picture stays the same between runs.
    QImage picture(size, QImage::Format_RGB32);
    QPainter painter(&picture);
    QLinearGradient gradient(0, 0, size.width(), size.height());
    gradient.setColorAt(0, from);
    gradient.setColorAt(1, to);
    painter.fillRect(picture.rect(), gradient);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(QColor(255, 255, 255, 200));
    painter.setPen(Qt::NoPen);
    // The radius is a quarter of the height on both axes, so the disc is round whatever the
    // picture's shape. At 160 by 100 it has its centre at (80, 50) and a radius of 25.
    painter.drawEllipse(QPointF(size.width() / 2.0, size.height() / 2.0), size.height() / 4.0, size.height() / 4.0);
    // Painting has to end before the image is read by save() below.
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // The image goes out as JPEG bytes in memory and then as base64 text, the form in which
    // addImage takes it. Base64 is plain ASCII, so fromLatin1 loses nothing.
    picture.save(&buffer, "JPG", 90);
    return QString::fromLatin1(bytes.toBase64());
}

TEST_F(ChatToolScreenshots, PlusMenuAndPendingFiles) {
    for (Brightness b : {Brightness::light, Brightness::dark}) {
        QWidget* parent = root(b, {720, 560});
        auto* composer = new Composer(parent);
        // No layout manages this composer, so it is placed by hand. The width of 680 is given
        // before the inputs, and the size hint is read later with that width already in force.
        composer->setGeometry(20, 380, 680, 170);
        ComposerInputs inputs;
        inputs.vision = true;
        inputs.canDraw = true;
        inputs.web = true;
        inputs.terminal = false;
        // Present but empty, which is a different input from the unset list that the narrow
        // composer gets in a later test.
        inputs.mcpServers = std::vector<McpChoice>{};
        composer->setInputs(inputs);
        composer->addFile({.name = QStringLiteral("notes.txt"), .text = QStringLiteral("short"), .chars = 5});
        // The text holds 16000 characters while chars says 20000, so the two disagree as they
        // would for a file that was shortened. In notes.txt above both are 5.
        composer->addFile(
            {.name = QStringLiteral("quarterly report.pdf"), .text = QString(16000, u'x'), .chars = 20000});
        composer->addImage(pendingPicture(QColor(0x2f, 0x6f, 0xb0), QColor(0x9a, 0xd0, 0xc8), {160, 100}));
        composer->addImage(pendingPicture(QColor(0xd0, 0x7a, 0x3a), QColor(0x6a, 0x2c, 0x70), {90, 140}));
        // As tall as it asks to be, as it is at the foot of the chat page.
        const int height = composer->sizeHint().height();
        // The lower edge stays at 550 whatever the height, 10 above the foot of the 560 root: a
        // height of 200 would give a top of 350.
        composer->setGeometry(20, 550 - height, 680, height);
        parent->show();
        // The thumbnails decode on a worker thread.
        ASSERT_TRUE(test::spinUntil([&] {
            // The count of two is needed as well as ready(): all_of is true for an empty list, so
            // without it the wait would end before the first thumbnail exists.
            const QList<Thumbnail*> shown = composer->findChildren<Thumbnail*>();
            return shown.size() == 2 &&
                   std::all_of(shown.begin(), shown.end(), [](Thumbnail* t) { return t->ready(); });
        }));
        QCoreApplication::processEvents();
        test::expectAccessible(parent);
        // Only the composer is pictured here. The menu's picture below takes the whole parent,
        // because the pop-over is a child of the parent and can reach outside the composer.
        test::expectLooksLike(composer, QStringLiteral("pending-files-") + toolShade(b));
        composer->openPlusMenu();
        QWidget* panel = nullptr;
        ASSERT_TRUE(test::spinUntil([&] { return (panel = parent->findChild<QWidget*>("popover")) != nullptr; }));
        test::spinFor(std::chrono::milliseconds(300));
        test::expectLooksLike(parent, QStringLiteral("plus-menu-") + toolShade(b));
        // Closes the menu through its own key handling and waits until it has left the tree,
        // before the next pass replaces the root.
        QTest::keyClick(panel, Qt::Key_Escape);
        test::spinUntil([&] { return parent->findChild<QWidget*>("popover") == nullptr; });
    }
}

// The approval button's pop-over, the current mode checked.
TEST_F(ChatToolScreenshots, ApprovalMenuAtItsButton) {
    for (Brightness b : {Brightness::light, Brightness::dark}) {
        QWidget* parent = root(b, {720, 420});
        auto* composer = new Composer(parent);
        composer->setGeometry(20, 240, 680, 170);
        ComposerInputs inputs;
        inputs.terminal = true;
        inputs.approvalMode = ToolApprovalMode::auto_;
        composer->setInputs(inputs);
        parent->show();
        // Events run before the click so that the layout has given the button its place;
        // mouseClick aims at the middle of the widget.
        QCoreApplication::processEvents();
        QTest::mouseClick(composer->findChild<QWidget*>(QStringLiteral("approval-mode")), Qt::LeftButton);
        QWidget* panel = nullptr;
        ASSERT_TRUE(test::spinUntil([&] { return (panel = parent->findChild<QWidget*>("popover")) != nullptr; }));
        test::spinFor(std::chrono::milliseconds(300));
        test::expectLooksLike(parent, QStringLiteral("approval-menu-") + toolShade(b));
        QTest::keyClick(panel, Qt::Key_Escape);
        test::spinUntil([&] { return parent->findChild<QWidget*>("popover") == nullptr; });
    }
}

// Every chip the composer shows, folders project-first, wide and narrow (the approval button
// compact under 452).
TEST_F(ChatToolScreenshots, ComposerWithEveryChipWideAndNarrow) {
    for (Brightness b : {Brightness::light, Brightness::dark}) {
        QWidget* parent = root(b, {720, 400});
        auto* column = new QVBoxLayout(parent);
        column->setContentsMargins(8, 8, 8, 8);
        ComposerInputs inputs;
        inputs.vision = true;
        inputs.folders = {{QStringLiteral("/home/sam/projects/atlas"), true},
                          {QStringLiteral("/home/sam/notes"), false}};
        Skill summary;
        summary.id = QStringLiteral("summary");
        summary.name = QStringLiteral("Summaries");
        Skill review;
        review.id = QStringLiteral("review");
        review.name = QStringLiteral("Code review");
        // The folders, skills and servers each have one entry with its flag true and one with it
        // false, so a single picture covers both states.
        inputs.skills = {{summary, true}, {review, false}};
        inputs.web = true;
        inputs.mcpServers = std::vector<McpChoice>{{QStringLiteral("files"), QStringLiteral("Files"), true},
                                                   {QStringLiteral("calendar"), QStringLiteral("Calendar"), false}};
        inputs.terminal = true;
        inputs.approvalMode = ToolApprovalMode::auto_;
        auto* wide = new Composer(parent);
        wide->setInputs(inputs);
        column->addWidget(wide);
        auto* narrow = new Composer(parent);
        // With margins of 8 the wide composer can have 704 of the root's 720, well over the 452
        // bound, while 400 falls under it.
        narrow->setFixedWidth(400);
        column->addWidget(narrow);
        column->addStretch(1);
        // The same inputs are trimmed for the narrow composer, after the wide one has received the
        // full set. Vision, web, terminal and the approval mode stay, so the compact approval
        // button is still in the picture.
        inputs.folders.clear();
        inputs.skills.clear();
        inputs.mcpServers.reset();
        narrow->setInputs(inputs);
        parent->show();
        QCoreApplication::processEvents();
        test::expectAccessible(parent);
        test::expectLooksLike(parent, QStringLiteral("composer-") + toolShade(b));
    }
}

// The palette above the composer after "/", its first row selected.
TEST_F(ChatToolScreenshots, SlashPaletteOpen) {
    for (Brightness b : {Brightness::light, Brightness::dark}) {
        QWidget* parent = root(b, {720, 560});
        auto* column = new QVBoxLayout(parent);
        column->setContentsMargins(8, 8, 8, 8);
        // The stretch takes the free height and pushes the composer to the foot, which leaves room
        // for the palette above it.
        column->addStretch(1);
        auto* composer = new Composer(parent);
        column->addWidget(composer);
        ComposerInputs inputs;
        inputs.commands = slashCommands(L10nContext::l10n(parent), {.connected = true, .hasMessages = true});
        composer->setInputs(inputs);
        parent->show();
        auto* field = composer->findChild<QPlainTextEdit*>(QStringLiteral("composer-field"));
        field->setFocus();
        QTest::keyClicks(field, QStringLiteral("/s"));
        QWidget* palette = nullptr;
        ASSERT_TRUE(test::spinUntil([&] {
            // Finding the palette isn't enough, since a hidden widget is found too; the wait also
            // asks that it is visible.
            palette = parent->findChild<QWidget*>(QStringLiteral("slash-palette"));
            return palette && palette->isVisible();
        }));
        test::spinFor(std::chrono::milliseconds(200));
        test::expectAccessible(parent);
        test::expectLooksLike(parent, QStringLiteral("slash-palette-") + toolShade(b));
    }
}

}  // namespace
}  // namespace vorblen
