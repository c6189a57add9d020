/*
 * Runs the real install script under bash on temporary folders and checks what it leaves behind:
 * the program folder, the log, the work folder and the program it started. InstallFixture supplies
 * an installed tree, a package tree and an archive built from it; its stub programs append a word
 * to a shared file, so a test can tell whether the old or the new one ran. The ApplyUpdate tests
 * run the script to its end with the id of a process already gone. The UpdateInstaller test
 * instead goes through startInstall with a live process, to cover the wait and the detached start.
 */
#include "app/update/update_installer.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <map>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/child_process.h"
#include "tests/support/qt_loop.h"

namespace vorblen {
namespace {

using test::spinUntil;
using namespace std::chrono_literals;

using Tree = std::map<QString, QByteArray>;  // relative path → content

// Creates missing parent folders first, so trees can be written in any order. The function returns
// void because the ASSERT macros need that; a failed one leaves only this function, and the
// calling test goes on.
void writeInstallerFile(const QString& path, const QByteArray& bytes, bool executable = false) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(bytes), bytes.size());
    file.close();
    if (executable) file.setPermissions(file.permissions() | QFile::ExeOwner | QFile::ExeUser);
}

// Only paths ending in lower-case "vorblen" become executable: "vorblen" and "Vorblen/vorblen" do,
// "Vorblen/libvorblen_ffi.so" does not.
void writeTree(const QString& root, const Tree& tree) {
    for (const auto& [path, content] : tree) writeInstallerFile(root + "/" + path, content, path.endsWith("vorblen"));
}

// Keys are relative to the root, so trees from different folders compare directly. Only files are
// listed: a leftover empty folder does not show up and needs a check of its own.
Tree readTree(const QString& root) {
    Tree tree;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        file.open(QIODevice::ReadOnly);
        tree[QDir(root).relativeFilePath(path)] = file.readAll();
    }
    return tree;
}

// A file that cannot be opened reads as empty, which lets the polling helpers look at files the
// script has not created yet.
QByteArray readInstallerFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString sha256Of(const QString& path) {
    return QString::fromLatin1(QCryptographicHash::hash(readInstallerFile(path), QCryptographicHash::Sha256).toHex());
}

// A process id that has ended and been reaped.
qint64 installerEndedProcess() {
    const pid_t pid = ::fork();
    // _exit skips the exit handlers and the buffered output the child inherited from the test
    // process.
    if (pid == 0) ::_exit(0);
    // An ended child keeps its process id until its parent has waited for it, so the id is free
    // only after this call.
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

// A program folder, the update folder and an archive built from a package tree.
struct InstallFixture {
    // Declared first because the paths below are initialised from it, in declaration order.
    QTemporaryDir dir;
    QString program = dir.filePath(QStringLiteral("Program Files/vorblen"));  // a space on purpose
    QString work = dir.filePath(QStringLiteral("update"));
    // Lies outside both the program and the work folder, so neither the replacement nor the
    // clean-up touches the record.
    QString starts = dir.filePath(QStringLiteral("starts"));

    // A stub program that records each start.
    QByteArray stub(const char* which) const {
        // For "new" the stub runs: echo new >> '<starts>'. Appending keeps every start visible, so
        // a second one adds a second line.
        return QByteArray("#!/bin/sh\necho ") + which + " >> '" + starts.toUtf8() + "'\n";
    }
    // Two entries have no counterpart in the package and must fare differently:
    // "runtime/only-in-old.so" goes with the mirrored runtime, "runtime-sd/sd-server" stays.
    Tree installed() const {
        return {
            {"vorblen", stub("old")},
            {"libvorblen_ffi.so", "old library"},
            {"assets/strings.json", "old strings"},
            {"runtime/llama-server", "old engine"},
            {"runtime/only-in-old.so", "dropped by the new runtime"},
            {"runtime-sd/sd-server", "the user's image server"},
        };
    }
    // Against installed() this adds two files, libadded.so and extra.ttf, and one folder,
    // assets/fonts. The script's "2 new files, 1 new folders" message counts these, so a change
    // here changes that text.
    Tree package() const {
        return {
            {"Vorblen/vorblen", stub("new")},
            {"Vorblen/libvorblen_ffi.so", "new library"},
            {"Vorblen/libadded.so", "a library the new version adds"},
            {"Vorblen/assets/strings.json", "new strings"},
            {"Vorblen/assets/fonts/extra.ttf", "in a new folder"},
            {"Vorblen/runtime/llama-server", "new engine"},
        };
    }
    // Archive of the tree (relative paths as given) made by bsdtar, the tool the script reads it with.
    QString archive(const Tree& tree) const {
        // Emptied first: a test may build several archives, and files of an earlier tree would
        // otherwise slip into the next one.
        const QString source = dir.filePath(QStringLiteral("package-source"));
        QDir(source).removeRecursively();
        writeTree(source, tree);
        // Has the shape UpdateService::archivePathFor gives a download, with fixed digits in place
        // of the digest's first twelve.
        const QString zip = work + QStringLiteral("/update-0123456789ab.zip");
        QDir().mkpath(work);
        QFile::remove(zip);
        // Naming the top entries, rather than ".", stores paths as "Vorblen/..." without a leading
        // "./".
        QStringList top = QDir(source).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
        // With -a bsdtar picks the format from the file's suffix, here zip.
        std::vector<std::string> argv = {"bsdtar", "-a", "-cf", zip.toStdString(), "-C", source.toStdString()};
        for (const auto& entry : top) argv.push_back(entry.toStdString());
        const auto made = test::run_process(argv);
        // EXPECT rather than ASSERT, which cannot be used in a function that returns a value.
        EXPECT_EQ(made.exit_code, 0) << made.err;
        return zip;
    }
    QString script() const {
        const QString path = dir.filePath(QStringLiteral("apply-update.sh"));
        if (!QFile::exists(path)) writeInstallerFile(path, installScript());
        return path;
    }
    // Runs the script to its end, as the installer would start it, with an optional PATH prefix.
    test::ProcessResult run(const QString& zip, const QString& sha256, const QString& pathPrefix = {}) const {
        // env sets PATH for the script alone; the test's own environment stays as it is.
        std::vector<std::string> argv = {"/usr/bin/env"};
        if (!pathPrefix.isEmpty()) {
            // The prefix comes first, so a tool placed there hides the system's tool of the same
            // name.
            argv.push_back("PATH=" + pathPrefix.toStdString() + ":" + std::getenv("PATH"));
        }
        // Each word is an argument of its own, so the space in the program path needs no quoting
        // here. The process id has already ended, so the script has nothing to wait for.
        for (const std::string& word :
             {std::string("/bin/bash"), script().toStdString(), std::string("--wait-pid"),
              std::to_string(installerEndedProcess()), std::string("--zip"), zip.toStdString(), std::string("--target"),
              program.toStdString(), std::string("--work"), work.toStdString(), std::string("--exe"),
              (program + "/vorblen").toStdString(), std::string("--sha256"), sha256.toStdString()}) {
            argv.push_back(word);
        }
        return test::run_process(argv, {}, 60s);
    }
    QStringList log() const {
        return QString::fromUtf8(readInstallerFile(work + "/apply-update.log")).split('\n', Qt::SkipEmptyParts);
    }
    // The messages of the log, each line checked for its time stamp.
    QStringList messages() const {
        // Captures what follows the date, the time and one blank. A line without a stamp fails the
        // check and still adds an empty message, so later messages keep their positions.
        static const QRegularExpression stamp(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d (.*)$"));
        QStringList out;
        for (const QString& line : log()) {
            const auto match = stamp.match(line);
            EXPECT_TRUE(match.hasMatch()) << line.toStdString();
            out.append(match.captured(1));
        }
        return out;
    }
    // Compares the whole file: "old" followed by "new", or the same word twice, does not match. It
    // polls for up to 10 s because the record appears only once the stub has run.
    bool startedOnce(const char* which) const {
        return spinUntil([&] { return readInstallerFile(starts) == QByteArray(which) + "\n"; }, 10s);
    }
    // Counts folders only, so the log and the archive, which are files, do not matter.
    QStringList workFolders() const { return QDir(work).entryList(QDir::Dirs | QDir::NoDotAndDotDot); }
};

TEST(ApplyUpdate, ReplacesTheProgramFolderAndStartsTheNewProgram) {
    InstallFixture f;
    writeTree(f.program, f.installed());
    const QString zip = f.archive(f.package());
    const auto result = f.run(zip, sha256Of(zip));
    EXPECT_EQ(result.exit_code, 0) << result.err;

    Tree expected;
    // Drops the leading "Vorblen/": "Vorblen/assets/strings.json" is expected at
    // "assets/strings.json".
    for (const auto& [path, content] : f.package()) expected[path.mid(QStringLiteral("Vorblen/").size())] = content;
    expected["runtime-sd/sd-server"] = "the user's image server";  // not the package's, left alone
    EXPECT_EQ(readTree(f.program), expected);                      // "runtime" mirrored: only-in-old.so is gone
    EXPECT_TRUE(f.startedOnce("new"));
    EXPECT_FALSE(QFile::exists(zip));
    EXPECT_TRUE(f.workFolders().isEmpty());  // staging and backup gone
    const QStringList messages = f.messages();
    // Stops the test here when the log is empty, as messages[0] needs an entry. That entry ends in
    // a process id that differs from run to run, so only its start is compared; the rest must
    // match in full and in order.
    ASSERT_FALSE(messages.isEmpty());
    EXPECT_TRUE(messages[0].startsWith(QStringLiteral("waiting for process "))) << messages[0].toStdString();
    EXPECT_EQ(messages.mid(1), (QStringList{
                                   QStringLiteral("extracting ") + zip,
                                   QStringLiteral("backing up program files"),
                                   QStringLiteral("backed up; 2 new files, 1 new folders"),
                                   QStringLiteral("copying new files"),
                                   QStringLiteral("done"),
                               }));
}

// Each case must fail before the copy step, leave the installed files as they were and still start
// the old program.
TEST(ApplyUpdate, ChangesNothingWhenThePackageOrTheArchiveIsWrong) {
    InstallFixture f;
    struct Case {
        const char* name;
        Tree package;
        bool alterAfterDownload;
        QString failure;
    };
    Tree noProgram = f.package();
    noProgram.erase("Vorblen/vorblen");
    Tree wrongTop;
    // mid(8) cuts the eight characters of "Vorblen/", so "Vorblen/vorblen" becomes
    // "Other/vorblen".
    for (const auto& [path, content] : f.package()) wrongTop["Other/" + path.mid(8)] = content;
    const Case cases[] = {
        {"no Vorblen/vorblen", noProgram, false, "failed: the package has no Vorblen/vorblen"},
        {"no Vorblen folder", wrongTop, false, "failed: the package has no Vorblen/vorblen"},
        {"archive altered after download", f.package(), true, "failed: sha256"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from a fresh install and an empty start record; a line left from the
        // case before would make the file "old" twice and startedOnce would fail.
        QDir(f.program).removeRecursively();
        QFile::remove(f.starts);
        writeTree(f.program, f.installed());
        const QString zip = f.archive(c.package);
        // Taken before the change below, so it describes the archive as downloaded.
        const QString digest = sha256Of(zip);
        if (c.alterAfterDownload) {
            // The end of this block closes the file, which writes the tail out before the script
            // reads the archive.
            QFile file(zip);
            ASSERT_TRUE(file.open(QIODevice::Append));
            file.write("tail added later");
        }
        const auto result = f.run(zip, digest);
        EXPECT_NE(result.exit_code, 0);
        EXPECT_EQ(readTree(f.program), f.installed());
        EXPECT_TRUE(f.messages().contains(c.failure)) << f.log().join('\n').toStdString();
        EXPECT_FALSE(f.messages().contains(QStringLiteral("copying new files")));
        EXPECT_TRUE(f.workFolders().isEmpty());
        EXPECT_TRUE(f.startedOnce("old"));
    }
}

TEST(ApplyUpdate, RollsBackWhenTheRuntimeMirrorFails) {
    InstallFixture f;
    writeTree(f.program, f.installed());
    const QString zip = f.archive(f.package());
    // An rsync that fails the mirror step (the only call with --delete) and does everything else.
    const QString bin = f.dir.filePath(QStringLiteral("bin"));
    writeInstallerFile(
        bin + "/rsync",
        "#!/bin/bash\nfor a in \"$@\"; do [ \"$a\" = --delete ] && exit 23; done\nexec /usr/bin/rsync \"$@\"\n", true);
    // Bash has to read the script as well as run it. This call replaces the whole permission set
    // instead of adding to it.
    QFile(bin + "/rsync").setPermissions(QFile::ReadOwner | QFile::ExeOwner | QFile::ExeUser | QFile::ReadUser);

    const auto result = f.run(zip, sha256Of(zip), bin);
    EXPECT_NE(result.exit_code, 0);
    EXPECT_EQ(readTree(f.program), f.installed());  // the added library and folder are gone again
    // Checked apart from the tree, which would not show an empty folder left behind.
    EXPECT_FALSE(QDir(f.program + "/assets/fonts").exists());
    const QStringList messages = f.messages();
    const QStringList tail = messages.mid(messages.indexOf(QStringLiteral("copying new files")));
    EXPECT_EQ(tail, (QStringList{
                        QStringLiteral("copying new files"),
                        QStringLiteral("failed: runtime rsync exit code 23"),
                        QStringLiteral("restoring program files"),
                        QStringLiteral("restore rsync exit code 0"),
                    }));
    EXPECT_TRUE(f.workFolders().isEmpty());  // restored: the backup is not kept
    EXPECT_TRUE(f.startedOnce("old"));
}

TEST(UpdateInstaller, StartedScriptWaitsForTheProgramThenInstalls) {
    InstallFixture f;
    writeTree(f.program, f.installed());
    const QString zip = f.archive(f.package());
    // Stands in for this program: the script must wait until it has ended.
    const pid_t running = ::fork();
    // The child sleeps until a signal ends it and runs none of the test's code.
    if (running == 0) {
        ::pause();
        ::_exit(0);
    }
    InstallRequest request;
    request.archive = zip;
    request.sha256 = sha256Of(zip);
    request.installDir = f.program;
    request.workDir = f.work;
    request.executable = f.program + "/vorblen";
    request.waitPid = running;
    startInstall(request);

    EXPECT_EQ(readInstallerFile(f.work + "/apply-update.sh"), installScript());
    // The first log line shows that the detached script is running; only then does the pause below
    // prove anything.
    ASSERT_TRUE(spinUntil([&] { return !f.log().isEmpty(); }));
    // Gives a script that did not wait enough time to log or change something.
    test::spinFor(500ms);
    EXPECT_EQ(f.messages(), QStringList{QStringLiteral("waiting for process ") + QString::number(running)});
    EXPECT_EQ(readTree(f.program), f.installed());

    ::kill(running, SIGKILL);
    // A killed child keeps its process id until it is reaped, so the test waits for it here to let
    // the id go.
    int status = 0;
    ::waitpid(running, &status, 0);
    EXPECT_TRUE(f.startedOnce("new"));
    // The start and the "done" line are awaited separately, so the test does not depend on which
    // comes first.
    EXPECT_TRUE(spinUntil([&] { return f.messages().contains(QStringLiteral("done")); }));
    EXPECT_EQ(readTree(f.program).at("libadded.so"), "a library the new version adds");
}

}  // namespace
}  // namespace vorblen
