/*
 * Drives the pickers through real QFileDialog widgets with no user present. A picker runs up to
 * its first wait as soon as it is called, so each dialog test starts one, finds the open dialog
 * among the top-level widgets, inspects it, closes it, and only then gives the task to
 * test::runTask for the result. That order matters: waiting first would wait for a dialog that
 * nobody closes.
 */
#include "app/core/pickers.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/qt_loop.h"
#include "tests/support/temp_dir.h"

namespace vorblen {
namespace {

// The one open file dialog (the pickers open it before their first wait).
QFileDialog* openDialog() {
    QFileDialog* found = nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* dialog = qobject_cast<QFileDialog*>(widget);
        // A closed dialog is deleted later by the event loop and may still be listed, so only a
        // visible one counts.
        if (dialog && dialog->isVisible()) {
            EXPECT_EQ(found, nullptr) << "more than one dialog open";
            found = dialog;
        }
    }
    return found;
}

TEST(Pickers, ToolFolderLiesBesideTheProgram) {
    // canonicalPath() resolves links, as programToolDir does, so the two agree when the test
    // program is started through a link.
    const QString program = QFileInfo(QCoreApplication::applicationFilePath()).canonicalPath();
    EXPECT_EQ(programToolDir(QStringLiteral("runtime")), program + QStringLiteral("/runtime"));
}

TEST(Pickers, CancelledDialogsGiveNothing) {
    auto folder = pickDirectory(QStringLiteral("Engine folder"));
    QFileDialog* dialog = openDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Engine folder"));
    EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
    // Emits finished, which completes the future the picker waits on, so the task has its answer
    // before runTask looks at it.
    dialog->reject();
    EXPECT_EQ(test::runTask(std::move(folder)), std::nullopt);

    // Both modes must answer a cancel with an empty list, unlike the folder and save pickers,
    // which answer with no value.
    for (const bool multiple : {false, true}) {
        SCOPED_TRACE(multiple);
        auto files =
            pickFilesToKeep({QStringLiteral("gguf"), QStringLiteral("bin")}, QStringLiteral("Models"), multiple);
        dialog = openDialog();
        ASSERT_NE(dialog, nullptr);
        // The extensions become one filter with its patterns joined by a space, hence a list of
        // one string and not two.
        EXPECT_EQ(dialog->nameFilters(), QStringList{QStringLiteral("*.gguf *.bin")});
        EXPECT_EQ(dialog->fileMode(), multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
        dialog->reject();
        EXPECT_EQ(test::runTask(std::move(files)), QStringList{});
    }
}

TEST(Pickers, ChosenFilesComeBackInTheDialogsOrder) {
    test::TempDir dir;
    for (const char* name : {"a.gguf", "b.gguf"}) std::ofstream(dir.file(name)) << "x";
    const QString folder = QString::fromStdString(dir.path().string());

    auto files = pickFilesToKeep({QStringLiteral("gguf")}, QStringLiteral("Models"), true);
    QFileDialog* dialog = openDialog();
    ASSERT_NE(dialog, nullptr);
    dialog->setDirectory(folder);
    // Several quoted names in one string select several files. Naming b before a makes a result
    // sorted by name fail.
    dialog->selectFile(QStringLiteral("\"b.gguf\" \"a.gguf\""));
    // accept() is protected in QFileDialog but public in QDialog; the call is virtual, so the cast
    // still reaches the file dialog's own version.
    static_cast<QDialog*>(dialog)->accept();  // QFileDialog::accept, as the Open button calls it
    EXPECT_EQ(test::runTask(std::move(files)), (QStringList{QDir(folder).filePath(QStringLiteral("b.gguf")),
                                                            QDir(folder).filePath(QStringLiteral("a.gguf"))}));

    auto chosen = pickDirectory(QStringLiteral("Folder"));
    dialog = openDialog();
    ASSERT_NE(dialog, nullptr);
    // Nothing is selected inside the folder, so the folder shown is itself the expected answer.
    dialog->setDirectory(folder);
    static_cast<QDialog*>(dialog)->accept();  // QFileDialog::accept, as the Open button calls it
    EXPECT_EQ(test::runTask(std::move(chosen)), folder);
}

TEST(Pickers, SaveDialogProposesTheNameAndAsksBeforeReplacing) {
    test::TempDir dir;
    const QString folder = QString::fromStdString(dir.path().string());
    auto cancelled = pickSaveFile({.title = QStringLiteral("Export as Markdown"), .proposedName = "My chat.md"});
    QFileDialog* dialog = openDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Export as Markdown"));
    EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
    // Checks only that the option which turns the question off is not set; no existing file is
    // replaced here.
    EXPECT_FALSE(dialog->testOption(QFileDialog::DontConfirmOverwrite));
    // Looks up the name field by the object name it has in Qt's own widget dialog.
    auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->text(), QStringLiteral("My chat.md"));
    dialog->reject();
    EXPECT_EQ(test::runTask(std::move(cancelled)), std::nullopt);

    auto chosen = pickSaveFile({.title = QStringLiteral("Export"), .proposedName = "new.md"});
    dialog = openDialog();
    ASSERT_NE(dialog, nullptr);
    dialog->setDirectory(folder);
    // The test creates no new.md in the folder, so accepting should raise no question about
    // replacing a file.
    dialog->selectFile(QStringLiteral("new.md"));
    static_cast<QDialog*>(dialog)->accept();  // QFileDialog::accept, as the Save button calls it
    EXPECT_EQ(test::runTask(std::move(chosen)), QDir(folder).filePath(QStringLiteral("new.md")));
}

TEST(Pickers, DialogGoneWithItsWindowCountsAsCancelled) {
    auto* window = new QWidget;
    // The picker passes over hidden windows when it looks for a parent, so the window has to be
    // shown as well as active.
    window->show();
    QApplication::setActiveWindow(window);
    auto folder = pickDirectory(QStringLiteral("Folder"));
    QFileDialog* dialog = openDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->parentWidget(), window);
    // The dialog's destroyed signal ends the wait as rejected, so the task below finishes instead
    // of waiting for a dialog that is gone.
    delete window;  // takes the open dialog with it
    EXPECT_EQ(test::runTask(std::move(folder)), std::nullopt);
}

}  // namespace
}  // namespace vorblen
