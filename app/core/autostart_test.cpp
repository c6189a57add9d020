/*
 * Checks the login-start setting in each of its forms, with real files in a temporary folder for
 * the desktop entry and a scripted reply for the store channel. The desktop tests plant an entry,
 * run one operation and compare the bytes on disk; the quoting tests send paths through writing
 * and reading and expect them back unchanged. The notifier tests let tasks run on the event loop
 * and check what the switch shows along the way. The last two tests change environment variables
 * or a global flag and put them back at the end.
 */
#include "app/core/autostart.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "tests/support/qt_loop.h"

namespace vorblen {
namespace {

using test::runTask;

// Each test gets a fresh temporary folder with an existing program file in it, while the autostart
// folder is not created until something writes there.
class XdgAutostartTest : public ::testing::Test {
protected:
    XdgAutostartTest() {
        m_executable = m_dir.filePath(QStringLiteral("bin/vorblen"));
        QDir().mkpath(m_dir.filePath(QStringLiteral("bin")));
        touchFile(m_executable);
    }
    QString folder() const { return m_dir.filePath(QStringLiteral("config/autostart")); }
    XdgAutostart autostart(const QString& executable = {}) const {
        // An empty argument stands for the fixture's own program.
        return XdgAutostart(executable.isEmpty() ? m_executable : executable, folder());
    }
    // Writes the file directly, so a test can start from entries that setEnabled would not
    // produce. The two-argument arg() fills both places in one pass, so a percent sign inside exec
    // is not mistaken for a placeholder.
    void plant(const QString& exec, const QString& extra = {}) {
        QDir().mkpath(folder());
        QFile file(folder() + QStringLiteral("/vorblen.desktop"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(
            QStringLiteral("[Desktop Entry]\nType=Application\nName=Vorblen\nExec=%1\n%2").arg(exec, extra).toUtf8());
    }
    // Empty when there is no file.
    QByteArray entry() const {
        QFile file(folder() + QStringLiteral("/vorblen.desktop"));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // An empty file is enough: repair asks whether the path is a file and does not run it.
    static void touchFile(const QString& path) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }

    QTemporaryDir m_dir;
    QString m_executable;
};

TEST_F(XdgAutostartTest, SwitchingOnWritesTheEntryAndOffDeletesIt) {
    auto a = autostart();
    EXPECT_FALSE(runTask(a.isEnabled()));
    runTask(a.setEnabled(true));
    EXPECT_TRUE(runTask(a.isEnabled()));
    // The newline in front ties the match to the start of a line, and the one behind shows that
    // nothing follows the flag.
    EXPECT_TRUE(entry().contains("\nExec=\"" + m_executable.toUtf8() + "\" --autostart\n")) << entry().constData();
    runTask(a.setEnabled(false));
    EXPECT_FALSE(QFile::exists(a.entryPath()));
    EXPECT_FALSE(runTask(a.isEnabled()));
}

TEST_F(XdgAutostartTest, AnEntrySwitchedOffByTheUserShowsOffUntilSwitchedOn) {
    auto a = autostart();
    for (const char* key : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
        SCOPED_TRACE(key);
        // The command is the program's own, so the added key alone can make the entry read as off.
        plant(a.commandText(), QString::fromLatin1(key) + QLatin1Char('\n'));
        EXPECT_FALSE(runTask(a.isEnabled()));
        runTask(a.setEnabled(true));
        EXPECT_TRUE(runTask(a.isEnabled()));
        EXPECT_FALSE(entry().contains("Hidden"));
        EXPECT_FALSE(entry().contains("X-GNOME-Autostart-enabled"));
    }
}

TEST_F(XdgAutostartTest, RepairPointsAnEntryOfAVanishedCopyAtThisProgram) {
    auto a = autostart();
    // The planted entry is switched off as well, to show that repair changes the Exec line without
    // turning the entry on.
    plant(QStringLiteral("\"/gone/folder/vorblen\" --autostart"), QStringLiteral("X-GNOME-Autostart-enabled=false\n"));
    runTask(a.repair());
    const QByteArray after = entry();
    EXPECT_TRUE(after.contains("\nExec=" + a.commandText().toUtf8() + "\n")) << after.constData();
    // The user's switch-off stays; only the command changed.
    EXPECT_TRUE(after.contains("X-GNOME-Autostart-enabled=false"));
    EXPECT_FALSE(runTask(a.isEnabled()));
}

TEST_F(XdgAutostartTest, RepairLeavesEntriesItDoesNotOwn) {
    const QString otherCopy = m_dir.filePath(QStringLiteral("other/vorblen"));
    QDir().mkpath(m_dir.filePath(QStringLiteral("other")));
    touchFile(otherCopy);
    struct Case {
        const char* name;
        QString exec;
    };
    // The first two cases stop at the check for an existing file, with and without quotes; the
    // third lacks the flag; the last already equals commandText().
    const Case cases[] = {
        {"another existing copy, quoted", desktopExecQuote(otherCopy) + QStringLiteral(" --autostart")},
        {"another existing copy, bare", otherCopy + QStringLiteral(" --autostart")},
        {"without --autostart", QStringLiteral("\"/gone/vorblen\"")},
        {"this program exactly", autostart().commandText()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        plant(c.exec);
        const QByteArray before = entry();
        runTask(autostart().repair());
        // Comparing the whole file would also catch a rewrite that changed nothing but spacing or
        // order.
        EXPECT_EQ(entry(), before);
    }
    // An entry without "--autostart" is not ours to read as on either.
    plant(QStringLiteral("\"%1\"").arg(m_executable));
    EXPECT_FALSE(runTask(autostart().isEnabled()));
}

TEST_F(XdgAutostartTest, PathsThatDifferInCaseAreDifferentPrograms) {
    // On a case-sensitive file system the upper-case path names no file, so repair treats its copy
    // as gone and writes this program's command.
    plant(desktopExecQuote(m_executable.toUpper()) + QStringLiteral(" --autostart"));
    runTask(autostart().repair());
    EXPECT_TRUE(entry().contains("\nExec=" + autostart().commandText().toUtf8() + "\n"));
}

TEST_F(XdgAutostartTest, RepairWithoutAnEntryWritesNothing) {
    runTask(autostart().repair());
    EXPECT_FALSE(QFile::exists(autostart().entryPath()));
}

// A round trip through commandText and desktopExecArguments: a layer missing on either side, or
// undone in the wrong order, would change the path or split it. The last path needs each percent
// sign doubled, as "%%u" would otherwise come back as "%u".
TEST(DesktopExec, QuotesEveryPathIntoOneArgument) {
    const QString paths[] = {
        QStringLiteral("/opt/Vorblen App/vorblen"),
        QStringLiteral("/tmp/a \"quoted\" $HOME `id` back\\slash 100%/vorblen"),
        QStringLiteral("/tmp/tab\there/new\nline/vorblen"),
        QStringLiteral("/tmp/100%%u/vorblen"),
    };
    for (const QString& path : paths) {
        SCOPED_TRACE(path.toStdString());
        const XdgAutostart a(path, QStringLiteral("/unused"));
        EXPECT_EQ(desktopExecArguments(a.commandText()), (QStringList{path, QStringLiteral("--autostart")}));
        // An entry holds one key per line, so a raw newline in the path would cut the command
        // short.
        EXPECT_FALSE(a.commandText().contains(QLatin1Char('\n')));
    }
}

TEST(DesktopExec, ReadsTheCommonFormsOfExecValues) {
    // The field code is dropped, and the space before it leaves no empty third argument.
    EXPECT_EQ(desktopExecArguments(QStringLiteral("vorblen --autostart %U")),
              (QStringList{QStringLiteral("vorblen"), QStringLiteral("--autostart")}));
    // Single quotes keep the first space, and a backslash outside quotes keeps the second, so two
    // arguments remain.
    EXPECT_EQ(desktopExecArguments(QStringLiteral("'/a b/c' x\\ y")),
              (QStringList{QStringLiteral("/a b/c"), QStringLiteral("x y")}));
    // "\s" is a space of the string value, which then separates arguments.
    EXPECT_EQ(desktopExecArguments(QStringLiteral("/a\\sb")), (QStringList{QStringLiteral("/a"), QStringLiteral("b")}));
}

// A store handler that answers every call with one reply and records the calls.
struct FakeStore {
    StoreChannelReply reply;
    QStringList methods = {};
    QVariantList arguments = {};
    // The closure holds a pointer to this object, so the FakeStore must outlive whatever calls it;
    // the tests declare it first for that reason.
    StoreChannelCall call() {
        return [this](QString method, QVariant argument) -> QCoro::Task<StoreChannelReply> {
            methods << method;
            arguments << argument;
            co_return StoreChannelReply(reply);  // a copy: QCoro 0.8 moves from a returned lvalue
        };
    }
};

StoreChannelReply value(const char* name) {
    return {StoreChannelReply::Kind::value, QString::fromLatin1(name), {}, {}};
}

// Runs each kind of reply through the real ChannelMsStore, so the name lookup and the fallback to
// missing are covered along with the mapping to on, off and blocked.
TEST(StartupTaskAutostart, MapsTheStoreAnswers) {
    struct Case {
        const char* name;
        StoreChannelReply reply;
        bool enabled;
        bool blocked;
    };
    const Case cases[] = {
        {"enabled", value("enabled"), true, false},
        {"enabled by policy", value("enabledByPolicy"), true, false},
        {"disabled", value("disabled"), false, false},
        {"disabled by the user", value("disabledByUser"), false, true},
        {"disabled by policy", value("disabledByPolicy"), false, false},
        {"missing", value("missing"), false, false},
        {"unknown name", value("sleeping"), false, false},
        {"not a string", {StoreChannelReply::Kind::value, 3, {}, {}}, false, false},
        {"store_error",
         {StoreChannelReply::Kind::error, {}, QStringLiteral("store_error"), QStringLiteral("boom")},
         false,
         false},
        {"no handler", {}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeStore store{c.reply};
        StartupTaskAutostart autostart(std::make_shared<ChannelMsStore>(store.call()));
        EXPECT_EQ(runTask(autostart.isEnabled()), c.enabled);
        EXPECT_EQ(autostart.blockedByUser(), c.blocked);
        // One isEnabled call must cost one query, and must not send a change.
        EXPECT_EQ(store.methods, QStringList{QStringLiteral("startupState")});
    }
}

TEST(StartupTaskAutostart, SwitchingOnATaskTheUserDisabledStaysOffAndIsBlocked) {
    FakeStore store{value("disabledByUser")};
    auto autostart = std::make_shared<StartupTaskAutostart>(std::make_shared<ChannelMsStore>(store.call()));
    AutostartEnabled enabled(autostart);
    // The first load has to be over before the recording starts; otherwise its own state change
    // could land in the list and its query could come later in the order of calls.
    ASSERT_TRUE(test::spinUntil([&] { return !enabled.state().loading; }));
    std::vector<bool> shown;
    QObject::connect(&enabled, &NotifierBase::changed, [&] { shown.push_back(enabled.state().enabled); });
    runTask(enabled.set(true));
    EXPECT_EQ(shown, (std::vector<bool>{true, false}));  // moves at once, then flips back
    EXPECT_TRUE(autostart->blockedByUser());
    // The load, the change and the read-back, in that order.
    EXPECT_EQ(store.methods, (QStringList{QStringLiteral("startupState"), QStringLiteral("setStartup"),
                                          QStringLiteral("startupState")}));
    // value(1) gives an invalid QVariant if the second call was not made, so the comparison fails
    // instead of reading past the end.
    EXPECT_EQ(store.arguments.value(1), QVariant(true));
}

class RefusingAutostart : public Autostart {
public:
    QCoro::Task<bool> isEnabled() override { co_return false; }
    QCoro::Task<> setEnabled(bool) override {
        throw FileSystemError(QStringLiteral("read-only"));
        // Not reached, but it makes the function a coroutine: the exception is then kept in the
        // task and thrown at the await, as with a real failing write.
        co_return;
    }
};

TEST(AutostartEnabled, LoadsThenShowsWhatIsReadAfterEachChange) {
    auto memory = std::make_shared<MemoryAutostart>();
    // Turned on beforehand, so the load has something to show that differs from the notifier's
    // starting value of false.
    runTask(memory->setEnabled(true));
    AutostartEnabled enabled(memory);
    ASSERT_TRUE(test::spinUntil([&] { return !enabled.state().loading; }));
    EXPECT_TRUE(enabled.state().enabled);
    runTask(enabled.set(false));
    EXPECT_FALSE(enabled.state().enabled);
    EXPECT_FALSE(runTask(memory->isEnabled()));

    AutostartEnabled refused(std::make_shared<RefusingAutostart>());
    // Runs without waiting for the load. The result is the same in either order, because the
    // service reads false and set() ends the loading state itself.
    runTask(refused.set(true));  // the failure is swallowed; the switch falls back
    EXPECT_FALSE(refused.state().enabled);
    EXPECT_FALSE(refused.state().loading);
}

TEST(XdgAutostartFolder, FollowsXdgConfigHome) {
    const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", "/tmp/vorblen-config");
    EXPECT_EQ(XdgAutostart::defaultAutostartFolder(), QStringLiteral("/tmp/vorblen-config/autostart"));
    qputenv("XDG_CONFIG_HOME", "relative/config");  // XDG folders must be absolute: ignored
    EXPECT_EQ(XdgAutostart::defaultAutostartFolder(), QDir::homePath() + QStringLiteral("/.config/autostart"));
    qunsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(XdgAutostart::defaultAutostartFolder(), QDir::homePath() + QStringLiteral("/.config/autostart"));
    // A null array means the variable was not set at the start, and then it stays unset; one that
    // was set but empty is put back as empty.
    if (!saved.isNull()) qputenv("XDG_CONFIG_HOME", saved);
}

TEST(AutostartProvider, ChoosesByHarnessAndInstall) {
    {
        AppScope scope;
        // Relies on the harness marker being set in the test run's environment; the marker is
        // taken away further down to reach the other two choices.
        EXPECT_NE(dynamic_cast<MemoryAutostart*>(&scope.read(autostartProvider)), nullptr);
    }
    const QByteArray marker = qgetenv("VORBLEN_TEST_HARNESS");
    qunsetenv("VORBLEN_TEST_HARNESS");
    {
        AppScope scope;
        auto& autostart = scope.read(autostartProvider);
        auto* xdg = dynamic_cast<XdgAutostart*>(&autostart);
        ASSERT_NE(xdg, nullptr);
        // A prefix check is enough here: the quoted path of the running test program has to open
        // the command.
        EXPECT_TRUE(xdg->commandText().startsWith(desktopExecQuote(XdgAutostart::runningExecutable())));
    }
    packagedInstall = true;
    {
        AppScope scope;
        auto* task = dynamic_cast<StartupTaskAutostart*>(&scope.read(autostartProvider));
        ASSERT_NE(task, nullptr);
        EXPECT_FALSE(runTask(task->isEnabled()));  // no store handler on this platform: missing
    }
    // The flag is global, so it is reset together with the marker for the tests that run later in
    // the same process.
    packagedInstall = false;
    qputenv("VORBLEN_TEST_HARNESS", marker);
}

}  // namespace
}  // namespace vorblen
