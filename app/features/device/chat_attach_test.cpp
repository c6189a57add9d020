// Attaching files and pictures to the composer with real files in a temporary folder, picked
// through the picker seam; the plus menu and the skills and MCP menus it leads to.
#include "app/features/device/chat_attach.h"

#include <QAbstractButton>
#include <QBuffer>
#include <QImage>
#include <QPlainTextEdit>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include "app/chat/tools/testing/folder_trees.h"
#include "app/chat/tools/testing/office_cases.h"
#include "app/core/pickers.h"
#include "app/features/device/composer.h"
#include "app/features/device/user_bubble.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/app_dialog.h"
#include "app/ui/app_style.h"
#include "app/ui/app_theme.h"
#include "app/ui/motion.h"
#include "app/ui/popover.h"
#include "app/ui/sheets.h"
#include "app/ui/toast.h"
#include "tests/support/qt_loop.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_writer.h"

namespace vorblen {
namespace {

using test::runTask;

// The English texts, matching the locale scope the fixture sets on its window, for tests that
// compare labels without going through a widget.
const AppLocalizations& attachTexts() {
    return lookupAppLocalizations(AppLocale(QStringLiteral("en")));
}

QString pathOf(const std::filesystem::path& path) {
    return QString::fromStdString(path.string());
}

// A real composer in a shown window over a temporary folder. The theme, motion, locale and overlay
// scopes are set on the root before the composer is created beneath it, so it finds them from the
// start.
class AttachTest : public ::testing::Test {
protected:
    AttachTest() {
        installAppStyle();
        root.resize(800, 600);
        setThemeScope(&root, buildAppTheme(Brightness::light, false));
        setMotionScope(&root, true);
        setLocalizationScope(&root, AppLocale::fromTag(QStringLiteral("en")));
        setOverlayHost(&root);
        composer = new Composer(&root);
        composer->setGeometry(20, 300, 700, 260);
        root.show();
    }
    // Writes the file and returns its path, so a test can create a file right inside the list it
    // attaches.
    std::filesystem::path file(const std::string& name, const std::string& text) {
        test::writeTextFile(dir.file(name), text);
        return dir.file(name);
    }
    // Attaches the paths as if the picker had answered them.
    void attach(QStringList paths, bool vision = false) {
        // runTask drives the coroutine to its end before this returns, so the captured fixture
        // pointer stays valid while the picker answers.
        Pickers pickers;
        pickers.files = [this, paths](QStringList extensions, QString title,
                                      bool multiple) -> QCoro::Task<QStringList> {
            // What the composer asked of the picker is noted for the tests that check the request
            // itself.
            askedTitle = title;
            askedExtensions = extensions;
            askedMultiple = multiple;
            co_return paths;
        };
        runTask(attachToComposer(composer, pickers, vision));
    }
    // Reads the message from the toast's accessible name. An empty string means that no toast is
    // showing, which is how tests check for silence.
    QString toast() {
        QWidget* shown = shownToast(composer);
        return shown ? shown->accessibleName() : QString();
    }

    // Declared before the window and so destroyed after it: the files outlive the widgets that
    // were fed from them.
    test::TempDir dir;
    QWidget root;
    // Owned by root as its Qt child, so it is not deleted here.
    Composer* composer;
    QString askedTitle;
    QStringList askedExtensions;
    bool askedMultiple = false;
};

// For a cap of 16000 the threshold is 9600 characters. The cases lie above, below and exactly on
// it, and two more cover a text that needs no cut and one without a break.
TEST(AttachCutTest, CutsOnALineBreakOnlyWhenItKeepsSixtyPercent) {
    struct Case {
        const char* name;
        QString text;
        qsizetype cap;
        qsizetype kept;
    };
    // 20000 characters in all, like the two below; only the place of the single line break
    // differs.
    const QString late = QString(15000, u'a') + u'\n' + QString(4999, u'b');
    const QString early = QString(9000, u'a') + u'\n' + QString(10999, u'b');
    const QString exact = QString(9600, u'a') + u'\n' + QString(10399, u'b');
    const Case cases[] = {
        {"break at 15000 keeps 15000", late, 16000, 15000},
        {"break at 9000 is below 9600", early, 16000, 16000},
        {"break at exactly 60 %", exact, 16000, 9600},
        {"whole at the cap", QString(16000, u'x'), 16000, 16000},
        {"no break cut to the budget", QString(6000, u'x'), 5000, 5000},
    };
    for (const Case& c : cases) EXPECT_EQ(cutAttachmentText(c.text, c.cap).size(), c.kept) << c.name;
    // The break is left out of the kept text: it sits at index 15000, and the first 15000
    // characters end just before it.
    EXPECT_FALSE(cutAttachmentText(late, 16000).endsWith(u'\n'));
}

// Checks both sides of the size limit in one run, along with the request made to the picker: every
// extension allowed, several files at once.
TEST_F(AttachTest, AFileAtTheSizeLimitIsReadAndOneByteMoreIsRefused) {
    // Readable text first, then a hole up to the size: the hole reads as NUL characters.
    test::writeTextFile(dir.file("full.txt"), std::string(9000, 'a') + "\n");
    // Growing the file to the limit keeps its start as readable text, so it is accepted as text
    // and not taken for a binary.
    std::filesystem::resize_file(dir.file("full.txt"), kFileTextMaxBytes);
    // One byte over is enough for the size check, which refuses the file before any of it is read.
    test::writeSparseFile(dir.file("over.txt"), std::uintmax_t(kFileTextMaxBytes) + 1);
    attach({pathOf(dir.file("full.txt")), pathOf(dir.file("over.txt"))});
    EXPECT_EQ(askedTitle, QStringLiteral("Attach files"));
    EXPECT_TRUE(askedExtensions.isEmpty());
    EXPECT_TRUE(askedMultiple);
    ASSERT_EQ(composer->files().size(), 1u);
    EXPECT_EQ(composer->files()[0].name, QStringLiteral("full.txt"));
    // Every byte here is an ASCII letter, a newline or a NUL, one character each, so the character
    // count equals the byte limit.
    EXPECT_EQ(composer->files()[0].chars, kFileTextMaxBytes);
    // The only break is at 9000, below 60 % of the 16000 cap, so the cut falls at exactly 16000.
    EXPECT_EQ(composer->files()[0].text.size(), 16000);
    EXPECT_EQ(toast(), QStringLiteral("Could not read: over.txt Each file must be 20 MB or smaller."));
    EXPECT_FALSE(composer->preparing());
}

// The 27000 characters already pending leave 5000 of the 32000. The first new file uses them up,
// and the second is readable but finds no room.
TEST_F(AttachTest, BudgetsAcrossFilesAndRunsEndInTheLimitNotice) {
    composer->addFile({.name = "earlier.txt", .text = QString(27000, u'e'), .chars = 27000});
    attach({pathOf(file("six.txt", std::string(6000, 'x'))), pathOf(file("late.txt", "late text"))});
    ASSERT_EQ(composer->files().size(), 2u);
    EXPECT_EQ(composer->files()[1].text.size(), 5000);
    // The full length is kept beside the cut text, so the user can be told that 1000 characters
    // are missing.
    EXPECT_EQ(composer->files()[1].chars, 6000);
    EXPECT_EQ(toast(), QStringLiteral("Attachment limit reached; remaining files were not added"));
}

// Two files share the old Office kind, one is audio and one is a readable document between them,
// so the run must go on past failures and still name the last one.
TEST_F(AttachTest, OneNoticeNamesEveryFailureAndEachReasonOnce) {
    const std::string docx = test::buildZip({{.name = "word/document.xml",
                                              .data = test::documentXml(test::paragraph("Quarterly numbers")),
                                              .deflate = true}});
    // The one-letter contents do not matter for the refused files, since their kind is decided
    // from the path.
    attach({pathOf(file("old.doc", "x")), pathOf(file("song.mp3", "x")), pathOf(file("report.docx", docx)),
            pathOf(file("older.doc", "y"))});
    ASSERT_EQ(composer->files().size(), 1u);
    EXPECT_EQ(composer->files()[0].text, QStringLiteral("Quarterly numbers"));
    // Names follow the pick order. The Office reason comes before the audio one because old.doc
    // was met first, and older.doc adds its name but no second reason.
    EXPECT_EQ(toast(), QStringLiteral("Could not read: old.doc, song.mp3, older.doc Save old Office files (.doc, "
                                      ".ppt, .xls) and RTF as .docx, .pptx or .xlsx first. Audio files are not "
                                      "supported yet."));
}

TEST_F(AttachTest, APdfIsReadByThePdfReader) {
    attach({pathOf(file("paper.pdf", test::minimalPdf("Hello PDF world")))});
    ASSERT_EQ(composer->files().size(), 1u);
    // Trimmed, because only the words matter here and not the white space the PDF reader may leave
    // around them.
    EXPECT_EQ(composer->files()[0].text.trimmed(), QStringLiteral("Hello PDF world"));
    // A run in which everything went in ends without a toast.
    EXPECT_EQ(toast(), QString());
}

// Three runs over the same folder: a picture alone without vision, a refused picture next to a
// failed file, and a broken picture next to a good one with vision on.
TEST_F(AttachTest, PicturesNeedVisionAndMustDecode) {
    QImage picture(40, 30, QImage::Format_RGB32);
    picture.fill(Qt::darkCyan);
    ASSERT_TRUE(picture.save(pathOf(dir.file("photo.png"))));
    file("broken.jpg", "not a picture");
    // The literal is split because E is a hex digit and would otherwise be read as part of the
    // escape. The explicit length of 10 keeps the NUL bytes, at which a plain C string would end.
    file("tool.bin", std::string("\x7f"
                                 "ELF\x02\x01\x01\0\0\0",
                                 10));

    attach({pathOf(dir.file("photo.png"))}, false);
    EXPECT_TRUE(composer->images().isEmpty());
    EXPECT_EQ(toast(), QStringLiteral("The current model does not accept image input."));

    attach({pathOf(dir.file("photo.png")), pathOf(dir.file("tool.bin"))}, false);
    // The photo is refused here as well, but the failure takes precedence and the notice about
    // image input is not shown.
    EXPECT_EQ(toast(), QStringLiteral("Could not read: tool.bin"));

    attach({pathOf(dir.file("photo.png")), pathOf(dir.file("broken.jpg"))}, true);
    ASSERT_EQ(composer->images().size(), 1);
    // The pending picture is base64 of a JPEG, so it is decoded again to prove it is a usable
    // image that kept its 40 by 30 size.
    EXPECT_EQ(QImage::fromData(QByteArray::fromBase64(composer->images()[0].toLatin1()), "JPG").size(), QSize(40, 30));
    EXPECT_EQ(toast(), QStringLiteral("Could not read: broken.jpg"));
}

// A pipe without a writer would block a plain open, and /dev/zero has no end, so this test
// finishes only if both are turned away as not regular. The vanished file fails too, and the file
// after them is still attached.
TEST_F(AttachTest, SpecialAndVanishedFilesFailWithoutBlocking) {
    test::makeFifo(dir.file("pipe.txt"));
    attach({pathOf(dir.file("pipe.txt")), QStringLiteral("/dev/zero"), pathOf(dir.file("gone.txt")),
            pathOf(file("kept.txt", "kept"))});
    ASSERT_EQ(composer->files().size(), 1u);
    // None of the three has a kind with an explanation, so the notice ends after the names.
    EXPECT_EQ(toast(), QStringLiteral("Could not read: pipe.txt, zero, gone.txt"));
}

// An empty answer from the picker stands for a cancelled dialog: no files, and no toast either.
TEST_F(AttachTest, ACancelledPickChangesNothing) {
    attach({});
    EXPECT_TRUE(composer->files().empty());
    EXPECT_EQ(toast(), QString());
}

TEST_F(AttachTest, AddImageOnTouchPlatforms) {
    QImage picture(20, 20, QImage::Format_RGB32);
    picture.fill(Qt::red);
    ASSERT_TRUE(picture.save(pathOf(dir.file("a.png"))));
    file("b.jpg", "no picture");
    // The picker captures this by reference, so assigning it later changes the next answer without
    // building a new picker.
    std::optional<QStringList> answer = QStringList{pathOf(dir.file("a.png")), pathOf(dir.file("b.jpg"))};
    bool askedCamera = false;
    Pickers pickers;
    pickers.images = [&](QString, bool camera) -> QCoro::Task<std::optional<QStringList>> {
        askedCamera = camera;
        co_return answer;
    };
    // Without vision the run ends with the toast before the picker is asked.
    runTask(addImageToComposer(composer, pickers, false, false));
    EXPECT_EQ(toast(), QStringLiteral("The current model does not accept image input."));
    runTask(addImageToComposer(composer, pickers, true, true));
    EXPECT_TRUE(askedCamera);
    // The good picture stays although the second one fails, and the failure gets a toast of its
    // own.
    EXPECT_EQ(composer->images().size(), 1);
    EXPECT_EQ(toast(), QStringLiteral("The image could not be read."));
    answer = std::nullopt;
    // The earlier toast has the same text as the one expected next, so it is replaced first;
    // otherwise the last check could pass on the leftover.
    showToast(composer, QStringLiteral("-"), AppIcon::info);
    runTask(addImageToComposer(composer, pickers, true, false));
    EXPECT_EQ(toast(), QStringLiteral("The image could not be read."));
}

// A real picture, so that its tile has something to decode. The same colour encodes to the same
// string, which lets the test tell the red tile from the blue one by comparison.
QString jpegBase64(QColor colour) {
    QImage picture(48, 32, QImage::Format_RGB32);
    picture.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "JPG");
    return QString::fromLatin1(bytes.toBase64());
}

// What is pending shows above the field: a strip of image tiles (with the spinner while files are
// read in) and a file chip per file, each with its own remove button, reached by Tab before the field.
TEST_F(AttachTest, PendingImagesAndFilesShowAndEachRemoveButtonDropsItsOwn) {
    auto* strip = composer->findChild<QWidget*>(QStringLiteral("pending-images"));
    auto* spinner = composer->findChild<QWidget*>(QStringLiteral("composer-preparing"));
    ASSERT_TRUE(strip && spinner);
    EXPECT_FALSE(strip->isVisibleTo(&root));
    // The preparing state alone is enough to show the strip, as there is no picture in it yet.
    composer->setPreparing(true);
    EXPECT_TRUE(strip->isVisibleTo(&root));
    EXPECT_TRUE(spinner->isVisibleTo(&root));
    composer->setPreparing(false);
    EXPECT_FALSE(strip->isVisibleTo(&root));

    composer->addImage(jpegBase64(Qt::red));
    composer->addImage(jpegBase64(Qt::blue));
    composer->addFile({.name = QStringLiteral("a.txt"), .text = QStringLiteral("one"), .chars = 3});
    // Ten characters are kept of 40, which makes this chip truncated; the file above has as many
    // characters as its chars value and is whole.
    composer->addFile({.name = QStringLiteral("b.md"), .text = QString(10, u'x'), .chars = 40});
    QCoreApplication::processEvents();
    EXPECT_TRUE(strip->isVisibleTo(&root));
    EXPECT_FALSE(spinner->isVisibleTo(&root));
    auto* second = composer->findChild<FileChip*>(QStringLiteral("pending-file-1"));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->accessibleName(), QStringLiteral("b.md"));
    EXPECT_TRUE(second->truncated());
    EXPECT_EQ(second->detail(), QStringLiteral("40 characters · Truncated"));

    // Tab from the first remove button walks both images, both files, then the field.
    QStringList order;
    QWidget* first = composer->findChild<QWidget*>(QStringLiteral("pending-image-0"))
                         ->findChild<QWidget*>(QStringLiteral("pending-image-remove"));
    // Qt's focus chain is a ring, so the walk would not end by itself; it stops at five entries,
    // the number expected.
    for (QWidget* at = first; at && order.size() < 5; at = at->nextInFocusChain()) {
        // Skips widgets that Tab would pass over: those without the Tab focus policy and those
        // hidden within the window.
        if (at->focusPolicy() & Qt::TabFocus && at->isVisibleTo(&root))
            order << at->parentWidget()->objectName() + QStringLiteral("/") + at->objectName();
    }
    EXPECT_EQ(order,
              (QStringList{"pending-image-0/pending-image-remove", "pending-image-1/pending-image-remove",
                           "pending-file-0/file-remove", "pending-file-1/file-remove", "composer-box/composer-field"}));

    QTest::mouseClick(composer->findChild<QWidget*>(QStringLiteral("pending-image-0"))
                          ->findChild<QToolButton*>(QStringLiteral("pending-image-remove")),
                      Qt::LeftButton);
    // The old rows go on the next turn of the loop; until then they would answer to the same names.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_EQ(composer->images().size(), 1);
    // Removing the first picture moves the blue one to index 0, which shows that the clicked
    // button dropped its own picture and not the last.
    EXPECT_EQ(composer->images()[0], jpegBase64(Qt::blue));
    QTest::mouseClick(composer->findChild<QWidget*>(QStringLiteral("pending-file-0"))
                          ->findChild<QToolButton*>(QStringLiteral("file-remove")),
                      Qt::LeftButton);
    ASSERT_EQ(composer->files().size(), 1u);
    EXPECT_EQ(composer->files()[0].name, QStringLiteral("b.md"));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The rows are rebuilt and numbered from zero again, so the name that belonged to a.txt now
    // finds b.md.
    EXPECT_EQ(composer->findChild<FileChip*>(QStringLiteral("pending-file-0"))->accessibleName(),
              QStringLiteral("b.md"));
    EXPECT_EQ(composer->findChild<QWidget*>(QStringLiteral("pending-file-1")), nullptr);

    QTest::mouseClick(composer->findChild<QWidget*>(QStringLiteral("pending-image-0"))
                          ->findChild<QToolButton*>(QStringLiteral("pending-image-remove")),
                      Qt::LeftButton);
    EXPECT_TRUE(composer->images().isEmpty());
    EXPECT_FALSE(strip->isVisibleTo(&root));
    // The strip holds only pictures. The area around both kinds stays visible because b.md is
    // still pending.
    EXPECT_TRUE(composer->findChild<QWidget*>(QStringLiteral("composer-pending"))->isVisibleTo(&root));
}

// Flattens the entries to their keys, with a star behind a marked one, so that order and marks can
// be compared in one list.
QStringList keysOf(const std::vector<PlusEntry>& entries) {
    QStringList keys;
    for (const PlusEntry& entry : entries) keys << entry.key + (entry.marked ? QStringLiteral("*") : QString());
    return keys;
}

// Starts from defaults and switches features on, then derives the touch and drawing inputs from
// the rich ones, so each case differs from its source in few fields.
TEST(PlusMenuTest, EntriesPerMode) {
    struct Case {
        const char* name;
        ComposerInputs inputs;
        QStringList keys;
    };
    ComposerInputs plain;
    ComposerInputs rich;
    rich.vision = true;
    rich.canDraw = true;
    rich.web = true;
    rich.terminal = true;
    // A list that is set but empty still brings the MCP row; the plain inputs leave it unset and
    // have no such row.
    rich.mcpServers = std::vector<McpChoice>{};
    ComposerInputs touch = rich;
    touch.touch = true;
    touch.allowFolders = false;
    // An unset terminal removes its row, whereas a false value would mean a switch that is off.
    touch.terminal = std::nullopt;
    // Drawing mode cuts the menu down to its own marked switch and the commands, whatever else is
    // enabled.
    ComposerInputs drawing = rich;
    drawing.drawing = true;
    const Case cases[] = {
        {"plain desktop", plain, {"attach-file", "add-folder", "skills-menu", "web-toggle", "all-commands"}},
        {"everything on the desktop",
         rich,
         {"attach-file", "add-folder", "skills-menu", "mcp-menu", "terminal-toggle*", "web-toggle*", "draw-mode",
          "all-commands"}},
        {"touch with vision",
         touch,
         {"attach-file", "add-image", "take-photo", "skills-menu", "mcp-menu", "web-toggle*", "draw-mode",
          "all-commands"}},
        {"image mode", drawing, {"draw-mode*", "all-commands"}},
    };
    for (const Case& c : cases) EXPECT_EQ(keysOf(plusEntries(attachTexts(), c.inputs)), c.keys) << c.name;
    // The label mentions images only where this row is the way to add them: with vision on the
    // desktop. On touch, pictures have rows of their own, so the label stays the plain one.
    EXPECT_EQ(plusEntries(attachTexts(), rich)[0].label, QStringLiteral("Add files or images"));
    EXPECT_EQ(plusEntries(attachTexts(), rich)[0].hint, QStringLiteral("Ctrl+U"));
    EXPECT_EQ(plusEntries(attachTexts(), plain)[0].label, QStringLiteral("Attach files"));
    EXPECT_EQ(plusEntries(attachTexts(), touch)[0].label, QStringLiteral("Attach files"));
}

// Adds access to the pop-over that the menus open beneath the same root window.
class PlusMenuScreenTest : public AttachTest {
protected:
    PopoverPanel* panel() { return root.findChild<PopoverPanel*>(QStringLiteral("popover")); }
    QStringList rowKeys() {
        QStringList keys;
        PopoverPanel* shown = panel();
        // Stops at the first index without a row. With no pop-over open the list is empty.
        for (int i = 0; shown && shown->row(i); ++i) keys << shown->row(i)->objectName();
        return keys;
    }
    // Moves to the row and picks it with Enter.
    void pick(int index) {
        PopoverPanel* shown = panel();
        // A failed ASSERT leaves only this helper, so the calling test goes on and its own checks
        // fail after it.
        ASSERT_TRUE(shown);
        shown->setActiveRow(index);
        QTest::keyClick(shown, Qt::Key_Return);
        // Waits until the pop-over is gone; otherwise the next menu's wait could be satisfied by
        // the old panel.
        test::spinUntil([&] { return !panel(); });
    }
};

// Follows choices from the menu to their callbacks, then calls runPlus directly for the two
// actions that also change the composer itself.
TEST_F(PlusMenuScreenTest, ChoicesReachTheirActions) {
    ComposerInputs inputs;
    inputs.canDraw = true;
    int attaches = 0;
    std::vector<bool> drawn;
    inputs.onAttach = [&] { ++attaches; };
    inputs.onDrawing = [&](bool on) { drawn.push_back(on); };
    composer->setInputs(inputs);
    composer->openPlusMenu();
    ASSERT_TRUE(test::spinUntil([&] { return panel() != nullptr; }));
    EXPECT_EQ(rowKeys(),
              QStringList({"attach-file", "add-folder", "skills-menu", "web-toggle", "draw-mode", "all-commands"}));
    pick(0);
    EXPECT_EQ(attaches, 1);

    composer->addImage(QStringLiteral("AAAA"));
    composer->addImage(QStringLiteral("BBBB"));
    // Turning drawing on drops the pending pictures and reports the new state exactly once.
    composer->runPlus(PlusAction::draw);
    EXPECT_TRUE(composer->images().isEmpty());
    EXPECT_EQ(drawn, std::vector<bool>{true});

    composer->runPlus(PlusAction::commands);
    // The commands action types the slash into the field, and the palette opens with it.
    EXPECT_EQ(composer->text(), QStringLiteral("/"));
    EXPECT_TRUE(composer->paletteShown());
}

// Runs the skills menu twice, first without a skill and then with one, to reach both the managing
// row and the toggle.
TEST_F(PlusMenuScreenTest, SkillsMenuTogglesAndManages) {
    ComposerInputs inputs;
    int refreshes = 0, manages = 0;
    std::vector<QString> toggled;
    inputs.onRefreshSkills = [&] { ++refreshes; };
    inputs.onOpenSkills = [&] { ++manages; };
    inputs.onToggleSkill = [&](const Skill& skill) { toggled.push_back(skill.key()); };
    composer->setInputs(inputs);
    composer->openSkillsMenu();
    ASSERT_TRUE(test::spinUntil([&] { return panel() != nullptr; }));
    // With no skills the menu still opens, holding just the row that leads to their management.
    EXPECT_EQ(rowKeys(), QStringList({QStringLiteral("skill-item-") + kManageValue}));
    // Opening the menu asks for a fresh list of skills once, before anything is picked.
    EXPECT_EQ(refreshes, 1);
    pick(0);
    EXPECT_EQ(manages, 1);

    Skill review;
    review.id = QStringLiteral("review");
    review.name = QStringLiteral("Review");
    inputs.skills = {{review, true}};
    // The changed inputs have to be handed over again before the menu is reopened, or it would be
    // built from the earlier list.
    composer->setInputs(inputs);
    composer->openSkillsMenu();
    ASSERT_TRUE(test::spinUntil([&] { return panel() != nullptr; }));
    EXPECT_EQ(rowKeys(), QStringList({"skill-item-review", QStringLiteral("skill-item-") + kManageValue}));
    pick(0);
    // The callback gets the whole skill, which the lambda records by its key; for this one the key
    // equals its id.
    EXPECT_EQ(toggled, std::vector<QString>{"review"});
}

TEST_F(PlusMenuScreenTest, McpMenuWithoutServersOpensThePage) {
    ComposerInputs inputs;
    int pages = 0;
    std::vector<QString> toggled;
    inputs.onOpenMcp = [&] { ++pages; };
    inputs.onToggleMcp = [&](const QString& id) { toggled.push_back(id); };
    inputs.mcpServers = std::vector<McpChoice>{};
    composer->setInputs(inputs);
    composer->openMcpMenu();
    // With no servers there is nothing to choose, so the page opens straight away, within the call
    // and without a pop-over.
    EXPECT_EQ(pages, 1);
    EXPECT_FALSE(panel());

    inputs.mcpServers = std::vector<McpChoice>{{"files", "Files", false}};
    composer->setInputs(inputs);
    composer->openMcpMenu();
    ASSERT_TRUE(test::spinUntil([&] { return panel() != nullptr; }));
    // One server is enough to bring the menu back: its own row first, the managing row last.
    EXPECT_EQ(rowKeys(), QStringList({"mcp-item-files", QStringLiteral("mcp-item-") + kManageValue}));
    pick(0);
    EXPECT_EQ(toggled, std::vector<QString>{"files"});
    composer->openMcpMenu();
    ASSERT_TRUE(test::spinUntil([&] { return panel() != nullptr; }));
    pick(1);
    // The managing row uses the same callback as the empty case, so the count goes from one to
    // two.
    EXPECT_EQ(pages, 2);
}

TEST_F(PlusMenuScreenTest, TouchShowsAnActionSheet) {
    ComposerInputs inputs;
    inputs.touch = true;
    inputs.vision = true;
    std::vector<bool> cameras;
    inputs.onAddImage = [&](bool camera) { cameras.push_back(camera); };
    composer->setInputs(inputs);
    composer->openPlusMenu();
    QWidget* photo = nullptr;
    // The lambda both stores the pointer and tests it, so photo is set as soon as the wait
    // succeeds.
    ASSERT_TRUE(test::spinUntil([&] { return (photo = root.findChild<QWidget*>("take-photo")) != nullptr; }));
    EXPECT_FALSE(panel());
    photo->setFocus();
    QTest::keyClick(photo, Qt::Key_Space);
    ASSERT_TRUE(test::spinUntil([&] { return !cameras.empty(); }));
    // The flag tells the camera from the gallery: take-photo must pass true.
    EXPECT_EQ(cameras, std::vector<bool>{true});
}

// The approval button offers both modes, the current one marked: a pop-over at the button on the
// desktop, where manual is taken at once; an action sheet on touch platforms, where auto is taken
// only once confirmed.
TEST_F(PlusMenuScreenTest, TheApprovalButtonOffersBothModes) {
    ComposerInputs inputs;
    // Starts in auto so that picking manual is a real change of mode.
    inputs.approvalMode = ToolApprovalMode::auto_;
    std::vector<ToolApprovalMode> chosen;
    inputs.onApprovalMode = [&](ToolApprovalMode mode) { chosen.push_back(mode); };
    composer->setInputs(inputs);
    auto* button = composer->findChild<QToolButton*>(QStringLiteral("approval-mode"));
    ASSERT_TRUE(button);
    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_TRUE(test::spinUntil([&] { return panel() != nullptr; }));
    EXPECT_EQ(rowKeys(), QStringList({"approval-mode-manual", "approval-mode-auto"}));
    // Row 0 is manual. It needs no confirmation, so the choice has arrived by the time the
    // pop-over has closed.
    pick(0);
    EXPECT_EQ(chosen, std::vector<ToolApprovalMode>{ToolApprovalMode::manual});

    // The first half's choice must go, or the later check that nothing has been chosen yet would
    // fail.
    chosen.clear();
    inputs.touch = true;
    inputs.approvalMode = ToolApprovalMode::manual;
    composer->setInputs(inputs);
    QTest::mouseClick(button, Qt::LeftButton);
    QWidget* automatic = nullptr;
    ASSERT_TRUE(
        test::spinUntil([&] { return (automatic = root.findChild<QWidget*>("approval-mode-auto")) != nullptr; }));
    EXPECT_FALSE(panel()) << "a sheet, not the pop-over";
    QWidget* manual = root.findChild<QWidget*>("approval-mode-manual");
    ASSERT_TRUE(manual);
    // The cast holds only while the sheet builds its rows as SheetOption. The reference points
    // into that row, so it is read before the sheet moves on.
    const SheetOptionSpec& marked = static_cast<SheetOption*>(manual)->spec();
    EXPECT_TRUE(marked.selected) << "the current mode is marked";
    EXPECT_EQ(marked.mark, SheetMark::radio);
    EXPECT_EQ(marked.subtitle, attachTexts().approvalModeManualDesc());
    EXPECT_FALSE(static_cast<SheetOption*>(automatic)->spec().selected);
    automatic->setFocus();
    // Space on the auto row must lead to the confirmation and not yet to the callback.
    QTest::keyClick(automatic, Qt::Key_Space);
    QAbstractButton* confirm = nullptr;
    ASSERT_TRUE(test::spinUntil(
        [&] { return (confirm = root.findChild<QAbstractButton*>("approval-auto-confirm")) != nullptr; }));
    EXPECT_TRUE(chosen.empty()) << "auto waits for the confirmation";
    EXPECT_TRUE(root.findChild<QAbstractButton*>("approval-auto-cancel"));
    QTest::mouseClick(confirm, Qt::LeftButton);
    // The callback may come on a later turn of the loop, so the test waits for it before
    // comparing.
    ASSERT_TRUE(test::spinUntil([&] { return !chosen.empty(); }));
    EXPECT_EQ(chosen, std::vector<ToolApprovalMode>{ToolApprovalMode::auto_});
}

}  // namespace
}  // namespace vorblen
