// The single-instance rule in one process: lock files and activation over real local sockets.
#include "runner/single_instance.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cstring>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "tests/support/qt_loop.h"

namespace vorblen::runner {
namespace {

using namespace std::chrono_literals;

// The values are pinned as literals because the instance name is built from the hash: a change of
// algorithm would give the same path another lock and another socket, and nothing else here would
// show it. An empty path mixes nothing in, so its result is the bare FNV-1a 64 offset basis. The
// value for "a" is that of two bytes, 0x61 and then 0x00: each UTF-16 unit goes in low byte first.
TEST(ExecutablePathHash, IsFnv1aOverTheLowerCasedPathInUtf16) {
    EXPECT_EQ(executablePathHash(QString()), 14695981039346656037ull);
    EXPECT_EQ(executablePathHash(QStringLiteral("a")), 620337896427418084ull);
    EXPECT_EQ(executablePathHash(QStringLiteral("/opt/vorblen/vorblen")), 11675506674791455081ull);
    // Case only: one instance; another folder: another.
    EXPECT_EQ(executablePathHash(QStringLiteral("/OPT/Vorblen/VORBLEN")), 11675506674791455081ull);
    // A letter outside ASCII has to be fixed separately, because the plain paths above cannot tell
    // whether lower-casing and hashing treat it consistently.
    EXPECT_EQ(executablePathHash(QStringLiteral("/opt/VÖRBLEN")), 14464955536972351329ull);
    EXPECT_NE(executablePathHash(QStringLiteral("/opt/vorblen2/vorblen")), 11675506674791455081ull);
    EXPECT_EQ(instanceName(42), QStringLiteral("Vorblen-42"));
}

// Each row runs both functions in sequence, the answer of the first deciding what the second does.
// They look for different things: "--autostart=1" contains the word, so it counts as a launch at
// login, but it is not exactly the flag, so the flag is still appended. "--auto" and "start" join
// to "--auto start", where the space breaks the match.
TEST(LaunchArguments, AutostartIsASubstringAndAppendedOnce) {
    struct Case {
        const char* name;
        QStringList args;
        bool atLogin;
        QStringList forApp;
    };
    const Case cases[] = {
        {"none", {}, false, {}},
        {"exact", {"--autostart"}, true, {"--autostart"}},
        {"inside a longer word", {"x--autostartx"}, true, {"x--autostartx", "--autostart"}},
        {"with a value", {"--autostart=1"}, true, {"--autostart=1", "--autostart"}},
        {"across two arguments", {"a", "--autostart", "b"}, true, {"a", "--autostart", "b"}},
        {"split by the join", {"--auto", "start"}, false, {"--auto", "start"}},
        {"other flags untouched", {"--msix"}, false, {"--msix"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isAutostartLaunch(c.args), c.atLogin);
        EXPECT_EQ(engineArguments(c.args, isAutostartLaunch(c.args)), c.forApp);
    }
}

// The largest 64-bit value has 20 digits, so the longest valid line is 5 + 20 + 1 = 26 bytes.
// 18446744073709551616 is one more than that value and must be refused, not wrapped to 0. The last
// bad line has 5 + 60 + 1 = 66 bytes and so also exceeds the limit of 64.
TEST(ActivationLine, OnlyTheExactFormParses) {
    EXPECT_EQ(activationLine(18446744073709551615ull), QByteArray("show 18446744073709551615\n"));
    EXPECT_EQ(parseActivationLine("show 18446744073709551615\n"), 18446744073709551615ull);
    EXPECT_EQ(parseActivationLine("show 0\n"), 0ull);
    for (const QByteArray& bad :
         {QByteArray("show 12"), QByteArray("show 12\nx"), QByteArray("SHOW 12\n"), QByteArray("show -1\n"),
          QByteArray("show +1\n"), QByteArray("show 012\n"), QByteArray("show  12\n"), QByteArray("show 12 \n"),
          QByteArray("show \n"), QByteArray("show 18446744073709551616\n"), QByteArray("show 1\r\n"),
          QByteArray("show ") + QByteArray(60, '1') + '\n'}) {
        EXPECT_FALSE(parseActivationLine(bad).has_value()) << bad.constData();
    }
}

// The folder rule reads the process environment, so the fixture points TMPDIR into its own
// temporary folder. The fallback folder is then created there and not in the real one.
class InstanceFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_temp.isValid());
        m_saved = qgetenv("XDG_RUNTIME_DIR");
        m_savedTmp = qgetenv("TMPDIR");
        qputenv("TMPDIR", QFile::encodeName(m_temp.filePath("tmp")));
        QDir().mkdir(m_temp.filePath("tmp"));
    }
    void TearDown() override {
        qputenv("XDG_RUNTIME_DIR", m_saved);
        // qgetenv() gives a null array for an unset variable and an empty one for a variable set
        // to nothing; only the first is unset again.
        if (m_savedTmp.isNull()) {
            qunsetenv("TMPDIR");
        } else {
            qputenv("TMPDIR", m_savedTmp);
        }
    }

    QString folder(const QString& name, mode_t mode) {
        const QString path = m_temp.filePath(name);
        mkdir(QFile::encodeName(path).constData(), mode);
        // mkdir() applies the umask to the mode, so 0777 could end up as 0755. chmod() does not,
        // and the tests depend on the exact bits.
        chmod(QFile::encodeName(path).constData(), mode);
        return path;
    }

    QTemporaryDir m_temp;
    QByteArray m_saved, m_savedTmp;
};

TEST_F(InstanceFolderTest, UsesTheRuntimeFolderOnlyWhenItIsPrivate) {
    const QString runtime = folder("runtime", 0700);
    EXPECT_TRUE(isPrivateFolder(runtime));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
    EXPECT_EQ(instanceFolder(), runtime);

    const QString open = folder("open", 0755);
    EXPECT_FALSE(isPrivateFolder(open));
    // The link points at the folder just accepted, so the refusal can only come from its being a
    // link.
    const QString link = m_temp.filePath("link");
    ASSERT_EQ(symlink(QFile::encodeName(runtime).constData(), QFile::encodeName(link).constData()), 0);
    EXPECT_FALSE(isPrivateFolder(link));
    // The first round creates the fallback folder; the later ones find it there and must accept it
    // again.
    for (const QString& unusable : {open, link, QString(), QStringLiteral("relative")}) {
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(unusable));
        const QString fallback = m_temp.filePath("tmp") + QStringLiteral("/vorblen-") + QString::number(getuid());
        EXPECT_EQ(instanceFolder(), fallback) << qPrintable(unusable);
        struct stat info {};
        ASSERT_EQ(stat(QFile::encodeName(fallback).constData(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
    }
}

// The folder exists before the call, with open permissions. The answer has to be none at all:
// neither the open folder nor some other place.
TEST_F(InstanceFolderTest, RefusesAFallbackFolderOthersCanEnter) {
    qunsetenv("XDG_RUNTIME_DIR");
    const QString fallback = m_temp.filePath("tmp") + QStringLiteral("/vorblen-") + QString::number(getuid());
    ASSERT_EQ(mkdir(QFile::encodeName(fallback).constData(), 0777), 0);
    chmod(QFile::encodeName(fallback).constData(), 0777);
    EXPECT_EQ(instanceFolder(), std::nullopt);
}

// Sends raw bytes to the socket and closes.
void sendRaw(const QString& path, const QByteArray& bytes) {
    // This goes round sendActivation(), which can only send well-formed lines. The connection is
    // accepted into the listener's queue by the kernel, so it succeeds before the receiving side
    // has run its event loop.
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    // Zeroed first, so the path copied in without its terminator still ends in a NUL. The path
    // must be shorter than sun_path.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray encoded = QFile::encodeName(path);
    std::memcpy(address.sun_path, encoded.constData(), static_cast<size_t>(encoded.size()));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // If the other end has already closed, MSG_NOSIGNAL turns the SIGPIPE that would end the whole
    // test program into an error return.
    ASSERT_EQ(send(fd, bytes.constData(), static_cast<size_t>(bytes.size()), MSG_NOSIGNAL), bytes.size());
    close(fd);
}

class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_temp.isValid());
        chmod(QFile::encodeName(m_temp.path()).constData(), 0700);
    }
    QTemporaryDir m_temp;
};

TEST_F(SingleInstanceTest, TheSecondIsRunningAndAsksTheFirstToShow) {
    SingleInstance first(m_temp.path(), 7);
    ASSERT_EQ(first.acquire(true), SingleInstance::Outcome::first);
    ASSERT_TRUE(first.listen());
    std::vector<uint64_t> heard;
    QObject::connect(&first, &SingleInstance::activationRequested, [&heard](uint64_t hash) { heard.push_back(hash); });

    SingleInstance quiet(m_temp.path(), 7);
    EXPECT_EQ(quiet.acquire(false), SingleInstance::Outcome::running);
    SingleInstance second(m_temp.path(), 7);
    EXPECT_EQ(second.acquire(true), SingleInstance::Outcome::running);
    ASSERT_TRUE(test::spinUntil([&] { return !heard.empty(); }));
    // A wrong second line, from the quiet start, would arrive late if at all; this gives it time
    // before the exact comparison.
    test::spinFor(50ms);
    EXPECT_EQ(heard, std::vector<uint64_t>{7});

    // The hash is part of the file names, so 8 gets its own lock in the same folder.
    SingleInstance other(m_temp.path(), 8);
    EXPECT_EQ(other.acquire(true), SingleInstance::Outcome::first);
}

TEST_F(SingleInstanceTest, DropsEverythingButOneWellFormedLine) {
    SingleInstance first(m_temp.path(), 99);
    ASSERT_EQ(first.acquire(true), SingleInstance::Outcome::first);
    ASSERT_TRUE(first.listen());
    std::vector<uint64_t> heard;
    QObject::connect(&first, &SingleInstance::activationRequested, [&heard](uint64_t hash) { heard.push_back(hash); });
    for (const QByteArray& bad : {QByteArray("show 99\nshow 99\n"), QByteArray("show 99"), QByteArray("hello\n"),
                                  QByteArray(65, 'x'), QByteArray("show 99\n") + QByteArray(100, 'y')}) {
        sendRaw(first.socketPath(), bad);
    }
    // A line for another hash is heard: its receiver ignores it.
    sendRaw(first.socketPath(), "show 100\n");
    // The bad connections were made before this one, so a line wrongly heard from them would put a
    // 99 in front of the 100.
    ASSERT_TRUE(test::spinUntil([&] { return !heard.empty(); }));
    EXPECT_TRUE(sendActivation(first.socketPath(), 99));
    ASSERT_TRUE(test::spinUntil([&] { return heard.size() == 2; }));
    test::spinFor(50ms);
    EXPECT_EQ(heard, (std::vector<uint64_t>{100, 99}));
}

TEST_F(SingleInstanceTest, TakesOverASocketLeftBehind) {
    SingleInstance first(m_temp.path(), 5);
    // A crashed instance's socket: bound, never unlinked.
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(first.socketPath());
    std::memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));
    // bind() creates the socket file, and closing the descriptor does not remove it. Nobody
    // listens on it, so connecting is refused; a new bind to the same path fails until the file is
    // gone.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(fd);
    EXPECT_FALSE(sendActivation(first.socketPath(), 5));

    ASSERT_EQ(first.acquire(true), SingleInstance::Outcome::first);
    ASSERT_TRUE(first.listen());
    bool heard = false;
    QObject::connect(&first, &SingleInstance::activationRequested, [&heard] { heard = true; });
    EXPECT_TRUE(sendActivation(first.socketPath(), 5));
    EXPECT_TRUE(test::spinUntil([&] { return heard; }));
}

// The first never calls listen(), as in the time between taking the lock and creating the
// application object. The lock alone decides the outcome; an activation that cannot be delivered
// must not turn it into unguarded.
TEST_F(SingleInstanceTest, NobodyListeningStillMeansRunning) {
    SingleInstance first(m_temp.path(), 3);
    ASSERT_EQ(first.acquire(true), SingleInstance::Outcome::first);
    SingleInstance second(m_temp.path(), 3);
    EXPECT_EQ(second.acquire(true), SingleInstance::Outcome::running);
}

}  // namespace
}  // namespace vorblen::runner
