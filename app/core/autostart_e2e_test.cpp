// The autostart entry against the desktop's own tools: desktop-file-validate reads every entry we
// write, and GLib's launcher (gio launch, as a GNOME session starts autostart entries) runs the
// program a repaired entry names, from a folder whose name needs every kind of quoting.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "app/core/autostart.h"
#include "tests/support/qt_loop.h"

namespace vorblen {
namespace {

// An exitCode of -1 covers a program that did not start, ran out of time or crashed, so a
// comparison with 0 fails for each of these.
struct ProgramRun {
    int exitCode = -1;
    QString output;
};

ProgramRun run(const QString& program, const QStringList& arguments,
               const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment()) {
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    // Also returns false when the program could not be started, so a missing tool ends here too.
    // The second wait, after kill(), lets the process end before its QProcess is destroyed.
    if (!process.waitForFinished(30'000)) {
        process.kill();
        process.waitForFinished();
        return {};
    }
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAll())};
}

// The output is searched as well as the exit code, and is printed on failure because it holds the
// validator's reasons.
void expectValid(const QString& entry) {
    const ProgramRun result = run(QStringLiteral("desktop-file-validate"), {entry});
    EXPECT_EQ(result.exitCode, 0) << result.output.toStdString();
    EXPECT_FALSE(result.output.contains(QLatin1String("error"))) << result.output.toStdString();
}

// A stand-in program that writes its arguments, one a line, to the file the environment names.
void writeProgram(const QString& path) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The script writes under another name and then renames, so once the marker exists it is
    // complete and the test can read it straight away.
    file.write(
        "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"$VORBLEN_LAUNCH_MARKER.tmp\"\n"
        "mv \"$VORBLEN_LAUNCH_MARKER.tmp\" \"$VORBLEN_LAUNCH_MARKER\"\n");
    file.close();
    ASSERT_TRUE(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
}

// Holds spaces and all four characters that desktopExecQuote puts a backslash before.
const QString kAwkwardFolder = QStringLiteral("Vorblen copy \"quoted\" $HOME `id` back\\slash");

TEST(AutostartEntry, EveryEntryWrittenPassesDesktopFileValidate) {
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("autostart"));
    // Neither program has to exist, since the entries are validated and not launched. Both rounds
    // use the same folder, so the second overwrites the entry of the first.
    for (const QString& executable :
         {QStringLiteral("/opt/vorblen/vorblen"), dir.filePath(kAwkwardFolder + QStringLiteral("/vorblen"))}) {
        SCOPED_TRACE(executable.toStdString());
        XdgAutostart autostart(executable, folder);
        autostart.setEnabledNow(true);
        expectValid(autostart.entryPath());

        // A repaired entry keeps the lines it had and gets our command.
        QFile planted(autostart.entryPath());
        ASSERT_TRUE(planted.open(QIODevice::WriteOnly | QIODevice::Truncate));
        planted.write(
            "[Desktop Entry]\nType=Application\nName=Vorblen\nComment=old copy\n"
            "Exec=\"/deleted/folder/vorblen\" --autostart\nX-GNOME-Autostart-enabled=true\n");
        // Closing flushes the planted text to the file before repairNow reads it.
        planted.close();
        autostart.repairNow();
        expectValid(autostart.entryPath());
        EXPECT_TRUE(autostart.isEnabledNow());
    }
}

TEST(AutostartEntry, TheSessionLauncherStartsTheCopyARepairedEntryNames) {
    QTemporaryDir dir;
    const QString program = dir.filePath(kAwkwardFolder + QStringLiteral("/vorblen"));
    writeProgram(program);
    const QString folder = dir.filePath(QStringLiteral("config/autostart"));
    QDir().mkpath(folder);
    QFile planted(folder + QStringLiteral("/vorblen.desktop"));
    ASSERT_TRUE(planted.open(QIODevice::WriteOnly));
    planted.write("[Desktop Entry]\nType=Application\nName=Vorblen\nExec=\"/deleted/folder/vorblen\" --autostart\n");
    planted.close();

    // The canonical path is used because the script reports the path it was started by, and the
    // temporary folder may itself lie behind a link.
    XdgAutostart autostart(QFileInfo(program).canonicalFilePath(), folder);
    test::runTask(autostart.repair());
    const QString marker = dir.filePath(QStringLiteral("launched"));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("VORBLEN_LAUNCH_MARKER"), marker);
    const ProgramRun launch =
        run(QStringLiteral("gio"), {QStringLiteral("launch"), autostart.entryPath()}, environment);
    ASSERT_EQ(launch.exitCode, 0) << launch.output.toStdString();
    // The launcher can return before the program it started has finished, so its exit code alone
    // does not mean the marker is there.
    ASSERT_TRUE(test::spinUntil([&] { return QFile::exists(marker); })) << "the launched program wrote nothing";
    QFile written(marker);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    // The script prints its own path and then each argument on a line of its own; exactly two
    // lines show that the awkward path was not split.
    EXPECT_EQ(QString::fromUtf8(written.readAll()),
              QFileInfo(program).canonicalFilePath() + QStringLiteral("\n--autostart\n"));
}

}  // namespace
}  // namespace vorblen
