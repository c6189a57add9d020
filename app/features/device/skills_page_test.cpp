// The skills page offscreen over the real controller and its skill library: a folder and a ZIP
// (written by Debian's zip) imported through the pickers seam, the toasts, a ZIP past 20 MiB or a
// FIFO refused before import, cancelled pickers, host skills without switch or delete, the
// " · " line and delete after confirmation.
#include "app/features/device/skills_page.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/chat/testing/chat_vault.h"
#include "app/chat/tools/skill_library.h"
#include "app/chat/tools/tool_kit.h"
#include "app/core/content_folders.h"
#include "app/core/pickers.h"
#include "app/features/device/device_pages.h"
#include "app/features/device/testing/page_fixture.h"
#include "app/l10n/app_localizations.h"
#include "app/store/key_vault.h"
#include "app/ui/app_dialog.h"
#include "app/ui/app_style.h"
#include "app/ui/app_theme.h"
#include "app/ui/motion.h"
#include "app/ui/popover.h"
#include "app/ui/toast.h"
#include "tests/support/child_process.h"
#include "tests/support/qt_loop.h"
#include "tests/support/qt_print.h"

namespace vorblen {
namespace {

using test::spinUntil;

const AppLocalizations& skillTexts() {
    return test::englishTexts();
}

// The assertion returns from this helper only: after a failed open the calling test goes on, with
// the failure recorded.
void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// Drives the page over the real controller, with the pickers, the skill folder and the tool kit
// set by the test. A test fills folderAnswer or fileAnswer and presses a button; left unset, they
// stand for a cancelled picker.
class SkillsPageTest : public test::DevicePageFixture {
protected:
    // The providers are overridden before start(), where the controller is first read, so it
    // cannot be built on the defaults.
    SkillsPageTest() {
        auto pickers = std::make_shared<Pickers>();
        // The answer is read when the picker is called, so a test can change it between two
        // presses.
        pickers->directory = [this](QString) -> QCoro::Task<std::optional<QString>> {
            ++asked;
            co_return folderAnswer;
        };
        pickers->files = [this](QStringList extensions, QString, bool) -> QCoro::Task<QStringList> {
            ++asked;
            filter = extensions;
            co_return fileAnswer;
        };
        scope.overrideWithValue(pickersProvider, pickers);
        scope.overrideWithValue(skillsDirectoryProvider, std::make_shared<QString>(skills.path()));
        scope.overrideWith(chatToolKitProvider,
                           [](AppScope& s) { return std::make_shared<ChatToolKit>(realChatToolKit(s)); });
        start();
        openSkillsPage(home, scope);
        page = root.findChild<SkillsPage*>();
        QApplication::processEvents();
    }
    // The base destructor calls stop() too, but by then the two temporary folders of this class
    // are gone, while the last writes may still need them. The later call returns at once because
    // `stopped` is set.
    ~SkillsPageTest() override { stop(); }
    // Presses the button and waits for the import to end.
    void press(const QString& key) {
        auto* button = page->findChild<QPushButton*>(key);
        ASSERT_TRUE(button) << key.toStdString();
        QTest::mouseClick(button, Qt::LeftButton);
        // The click runs the import up to its first wait, and the flag is set before that, so this
        // cannot pass before the import has begun.
        ASSERT_TRUE(spinUntil([&] { return !page->importing(); }));
        QApplication::processEvents();
    }
    // Writes a minimal skill: SKILL.md with name and description, and one more file, which the
    // card counts as a reference file.
    void writeSource(const QString& name) {
        writeFile(source.filePath(name + "/SKILL.md"),
                  "---\nname: " + name.toUtf8() + "\ndescription: Writes reports.\n---\nWrite reports.\n");
        writeFile(source.filePath(name + "/ref/a.md"), "notes");
    }

    // `source` holds what the pickers offer, `skills` is the folder given to the skill library.
    QTemporaryDir source;
    QTemporaryDir skills;
    SkillsPage* page = nullptr;
    int asked = 0;
    QStringList filter;
    std::optional<QString> folderAnswer;
    QStringList fileAnswer;
};

// Takes both ways in, one after the other. The name "Report Writer" becomes the id report-writer,
// which appears in the card's object name, in the switch's and in the command.
TEST_F(SkillsPageTest, AFolderAndAZipAreImportedWithTheirToastAndListed) {
    EXPECT_TRUE(page->findChild<QWidget*>(QStringLiteral("skills-empty")));
    EXPECT_TRUE(page->findChild<QWidget*>(QStringLiteral("skill-import-folder"))) << "not a touch platform";

    writeSource(QStringLiteral("Report Writer"));
    folderAnswer = source.filePath(QStringLiteral("Report Writer"));
    press(QStringLiteral("skill-import-folder"));
    EXPECT_EQ(toastText(), skillTexts().skillImported(QStringLiteral("Report Writer")));
    QWidget* card = page->findChild<QWidget*>(QStringLiteral("skill-report-writer"));
    ASSERT_TRUE(card);
    // The whole line is compared: one file besides SKILL.md, no scripts and no host leave exactly
    // two parts.
    EXPECT_EQ(card->findChild<QLabel*>(QStringLiteral("skill-facts"))->text(),
              QStringLiteral("/report-writer · 1 reference files"));
    EXPECT_TRUE(card->findChild<QWidget*>(QStringLiteral("skill-switch-report-writer")));
    EXPECT_FALSE(page->findChild<QWidget*>(QStringLiteral("skills-empty")));
    EXPECT_FALSE(page->findChild<QWidget*>(QStringLiteral("skills-from-host")));

    writeSource(QStringLiteral("Zip Skill"));
    // The single quotes keep the folder name with its space one argument. Changing into the source
    // folder first makes the entries start with "Zip Skill/" and not with the path of the
    // temporary folder.
    const test::ProcessResult zipped = test::run_process(
        {"/bin/sh", "-c", "cd '" + source.path().toStdString() + "' && zip -q -r out.zip 'Zip Skill'"});
    ASSERT_EQ(zipped.exit_code, 0) << zipped.err;
    fileAnswer = {source.filePath(QStringLiteral("out.zip"))};
    press(QStringLiteral("skill-import-zip"));
    EXPECT_EQ(filter, QStringList{"zip"});
    EXPECT_EQ(toastText(), skillTexts().skillImported(QStringLiteral("Zip Skill")));
    EXPECT_TRUE(page->findChild<QWidget*>(QStringLiteral("skill-zip-skill")));
}

// The three files fail at different stages but must look the same to the user: the large one and
// the FIFO are refused by readSkillZip(), the broken one is read in full and fails in the import.
TEST_F(SkillsPageTest, TooLargeZipsFifosAndBrokenArchivesFailWithTheOneToastAndCancelledPickersSayNothing) {
    press(QStringLiteral("skill-import-folder"));
    press(QStringLiteral("skill-import-zip"));
    // Counting the calls shows that both pickers were really opened, so the missing toast comes
    // from cancelling and not from a dead button.
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(toastText(), QString()) << "cancelled pickers show nothing";

    const QString large = source.filePath(QStringLiteral("large.zip"));
    {
        QFile file(large);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // One byte past the limit is the smallest size to be refused: 20971520 bytes are 320
        // chunks of 64 KiB, and the single byte of the next chunk goes over.
        ASSERT_TRUE(file.resize(kSkillZipLimit + 1));  // sparse
    }
    const QString fifo = source.filePath(QStringLiteral("pipe.zip"));
    // Nothing opens the pipe for writing, so a reader that opened it would block its worker and
    // the import would not end.
    ASSERT_EQ(mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
    const QString broken = source.filePath(QStringLiteral("broken.zip"));
    writeFile(broken, "PK not really");
    for (const QString& path : {large, fifo, broken}) {
        SCOPED_TRACE(path.toStdString());
        fileAnswer = {path};
        press(QStringLiteral("skill-import-zip"));
        EXPECT_EQ(toastText(), skillTexts().skillImportFailed());
        EXPECT_TRUE(chat().state().skills.empty());
        // Without this the toast of one file could still be up in the next round and satisfy the
        // check there.
        if (QWidget* toast = shownToast(page)) delete toast;
    }
    EXPECT_FALSE(readSkillZip(large));
    // The text is 13 bytes long: under a limit of 100 it comes back whole, under a limit of 5 it
    // is refused.
    EXPECT_EQ(readSkillZip(broken, 100), QByteArray("PK not really"));
    EXPECT_FALSE(readSkillZip(broken, 5)) << "past the limit";
}

TEST_F(SkillsPageTest, HostSkillsAreReadOnlyAndDeleteAsksFirst) {
    writeSource(QStringLiteral("Report Writer"));
    folderAnswer = source.filePath(QStringLiteral("Report Writer"));
    press(QStringLiteral("skill-import-folder"));
    ASSERT_TRUE(page->findChild<QWidget*>(QStringLiteral("skill-report-writer")));

    // Works on a copy of the state and hands it to render(), so a host skill can be shown without
    // a host and without changing the controller.
    DeviceState state = chat().state();
    Skill host;
    host.id = QStringLiteral("shared");
    host.name = QStringLiteral("Shared Notes");
    host.fromHost = true;
    host.hasScripts = true;
    state.hostSkills = {host};
    page->render(state);
    QWidget* hostCard = page->findChild<QWidget*>(QStringLiteral("host-skill-shared"));
    ASSERT_TRUE(hostCard);
    EXPECT_TRUE(page->findChild<QWidget*>(QStringLiteral("skills-from-host")));
    EXPECT_EQ(hostCard->findChild<QLabel*>(QStringLiteral("skill-facts"))->text(),
              QStringLiteral("/shared-notes · Contains scripts (not run) · From the host"));
    EXPECT_FALSE(hostCard->findChild<QWidget*>(QStringLiteral("skill-switch-shared")));
    EXPECT_FALSE(hostCard->findChild<QWidget*>(QStringLiteral("skill-delete-shared")));

    // Now only the host list has an entry; the empty hint needs both lists to be empty.
    state.skills.clear();
    page->render(state);
    EXPECT_FALSE(page->findChild<QWidget*>(QStringLiteral("skills-empty"))) << "host skills alone";

    // Back to the controller's own state: the list just drawn had no installed skill and so no
    // delete button to press.
    page->render(chat().state());
    auto pressDelete = [&] {
        QTest::mouseClick(page->findChild<QToolButton*>(QStringLiteral("skill-delete-report-writer")), Qt::LeftButton);
    };
    pressDelete();
    QPushButton* cancel = nullptr;
    // The question comes up from a coroutine, so its button is waited for; the assignment inside
    // the condition keeps it for the click.
    ASSERT_TRUE(
        spinUntil([&] { return (cancel = root.findChild<QPushButton*>(QStringLiteral("skill-delete-cancel"))); }));
    QTest::mouseClick(cancel, Qt::LeftButton);
    // A delete that wrongly went ahead would show only after a while, so the count is taken after
    // 100 ms and not at once.
    test::spinFor(std::chrono::milliseconds(100));
    EXPECT_EQ(chat().state().skills.size(), 1u);
    pressDelete();
    QPushButton* confirm = nullptr;
    ASSERT_TRUE(
        spinUntil([&] { return (confirm = root.findChild<QPushButton*>(QStringLiteral("skill-delete-confirm"))); }));
    QTest::mouseClick(confirm, Qt::LeftButton);
    EXPECT_TRUE(spinUntil([&] { return chat().state().skills.empty(); }));
    // render() is not called here: the page has to pick up the new state through its follower.
    EXPECT_TRUE(spinUntil([&] { return page->findChild<QWidget*>(QStringLiteral("skills-empty")) != nullptr; }));
}

// The platform is read in the constructor, so the page opened by the fixture keeps its folder
// button and a second page is needed to see the touch layout.
TEST_F(SkillsPageTest, OnATouchPlatformOnlyTheZipButtonIsOffered) {
    EXPECT_TRUE(page->findChild<QPushButton*>(QStringLiteral("skill-import-folder")));
    root.setProperty(kTouchPlatformProperty, true);
    openSkillsPage(home, scope);
    SkillsPage* touch = nullptr;
    // Both pages can be in the window at the same time, so the new one is told apart by not being
    // `page`.
    ASSERT_TRUE(spinUntil([&] {
        for (auto* found : root.findChildren<SkillsPage*>()) {
            if (found != page) touch = found;
        }
        return touch != nullptr;
    }));
    EXPECT_FALSE(touch->findChild<QPushButton*>(QStringLiteral("skill-import-folder")));
    EXPECT_TRUE(touch->findChild<QPushButton*>(QStringLiteral("skill-import-zip")));
}

}  // namespace
}  // namespace vorblen
