// The built program as a user starts it: real child processes with their own home and runtime
// folders (offscreen), once started by the session's launcher from its autostart entry, and once
// on a real X display (Xvfb) with a screenshot.
#include <QByteArray>
#include <QColor>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QImage>
#include <QRegularExpression>
#include <QString>
#include <QTemporaryDir>
#include <QtEndian>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/child_process.h"
#include "tests/support/keyring_session.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::ChildOptions;
using test::ChildProcess;

// An upper bound for slow machines, not a delay: the waits end as soon as their condition holds.
// Where promptness is itself the point, the tests use 5s.
constexpr auto kStep = 30s;

// One user's session: home, runtime folder, working folder.
class Session {
public:
    // The runtime folder needs mode 0700 explicitly, since the program uses it only when nobody
    // else can enter. Otherwise it would fall back to the temporary folder, and the tests that
    // look for the lock under "runtime" would find none.
    Session() {
        for (const char* sub : {"home", "config", "data", "cache", "tmp", "work"}) QDir().mkpath(m_root.filePath(sub));
        QDir().mkpath(m_root.filePath("runtime"));
        chmod(QFile::encodeName(m_root.filePath("runtime")).constData(), 0700);
    }

    // The logging rule switches on the info lines that the tests wait for. Extra entries go in
    // last: the display tests pass their own QT_QPA_PLATFORM and DISPLAY this way and depend on
    // these winning over the offscreen default and over the unset list.
    ChildOptions options(std::vector<std::string> extra = {}) const {
        ChildOptions options;
        const auto at = [this](const char* sub) { return m_root.filePath(sub).toStdString(); };
        options.environment = {
            "HOME=" + at("home"),          "XDG_RUNTIME_DIR=" + at("runtime"),    "XDG_CONFIG_HOME=" + at("config"),
            "XDG_DATA_HOME=" + at("data"), "XDG_CACHE_HOME=" + at("cache"),       "TMPDIR=" + at("tmp"),
            "QT_QPA_PLATFORM=offscreen",   "QT_LOGGING_RULES=vorblen.*.info=true"};
        options.environment.insert(options.environment.end(), extra.begin(), extra.end());
        // A program the user starts: no test marker, no development library folder, no display.
        options.unset = {"VORBLEN_TEST_HARNESS", "VORBLEN_FFI_DIR", "DISPLAY", "WAYLAND_DISPLAY"};
        options.directory = at("work");
        return options;
    }

    std::unique_ptr<ChildProcess> start(const std::string& program, std::vector<std::string> args = {},
                                        std::vector<std::string> environment = {}) const {
        args.insert(args.begin(), program);
        return std::make_unique<ChildProcess>(args, options(std::move(environment)));
    }

    // A copy of the program folder: the program and the library beside it.
    std::string copyProgram(const char* folder, const char* library = VORBLEN_FFI_LIBRARY) const {
        // A null library leaves the program alone in its folder. copy_file() throws when the
        // target exists, so a session can use each folder name once. The copy has its own
        // canonical path and therefore its own instance name, lock and socket.
        const fs::path target = fs::path(m_root.filePath(folder).toStdString());
        fs::create_directories(target);
        fs::copy_file(VORBLEN_PROGRAM, target / "vorblen");
        if (library) fs::copy_file(library, target / "libvorblen_ffi.so");
        return (target / "vorblen").string();
    }

    QString path(const char* sub) const { return m_root.filePath(sub); }

private:
    // The tests declare the session before the children they start, so the child objects are
    // destroyed first and the folders are removed after them.
    QTemporaryDir m_root;
};

// On failure `into` keeps its old text. An empty file is a success and gives an empty string.
bool readFile(const fs::path& path, std::string& into) {
    QFile file(QString::fromStdString(path.string()));
    if (!file.open(QIODevice::ReadOnly)) return false;
    into = file.readAll().toStdString();
    return true;
}

bool writeFile(const fs::path& path, const std::string& text) {
    QFile file(QString::fromStdString(path.string()));
    return file.open(QIODevice::WriteOnly) && file.write(text.data(), qint64(text.size())) == qint64(text.size());
}

// The search resumes one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
int count(const std::string& text, const std::string& part) {
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(ProgramInstances, ASecondStartExitsAndBringsTheFirstForward) {
    Session session;
    auto first = session.start(VORBLEN_PROGRAM);
    ASSERT_TRUE(first->waitForLine("window shown", kStep)) << first->transcript();
    auto second = session.start(VORBLEN_PROGRAM);
    // A second start hands over and is gone at once.
    ASSERT_EQ(second->wait(5s), 0) << second->transcript();
    EXPECT_TRUE(first->waitForLine("activated by a second start", kStep)) << first->transcript();
    // A wait of no length is a poll: no exit status means the first instance is still running.
    EXPECT_EQ(first->wait(0ms), std::nullopt);
}

TEST(ProgramInstances, ASecondStartAtLoginLeavesTheFirstAlone) {
    Session session;
    auto first = session.start(VORBLEN_PROGRAM);
    ASSERT_TRUE(first->waitForLine("window shown", kStep)) << first->transcript();
    auto atLogin = session.start(VORBLEN_PROGRAM, {"--autostart"});
    ASSERT_EQ(atLogin->wait(5s), 0);
    // The exit status can be known before the last output has been read. This drains the remaining
    // lines into the transcript, until none comes for a second.
    while (atLogin->readLine(1s)) {
    }
    EXPECT_NE(atLogin->transcript().find("not activating"), std::string::npos) << atLogin->transcript();
    // The next plain start is the first activation the first instance hears.
    auto plain = session.start(VORBLEN_PROGRAM);
    ASSERT_EQ(plain->wait(5s), 0);
    ASSERT_TRUE(first->waitForLine("activated by a second start", kStep)) << first->transcript();
    // If the start at login had activated the first instance, its line would have come before the
    // plain start's, and the count would be 2. Waiting for a later event in this way proves the
    // absence of an earlier one without a fixed pause.
    EXPECT_EQ(count(first->transcript(), "activated"), 1) << first->transcript();
}

// Both programs share one runtime folder, so only the hash of the path keeps their locks and
// sockets apart.
TEST(ProgramInstances, ACopyInAnotherFolderRunsBesideIt) {
    Session session;
    const std::string copy = session.copyProgram("elsewhere");
    auto original = session.start(VORBLEN_PROGRAM);
    ASSERT_TRUE(original->waitForLine("window shown", kStep)) << original->transcript();
    auto other = session.start(copy);
    ASSERT_TRUE(other->waitForLine("window shown", kStep)) << other->transcript();
    EXPECT_NE(other->transcript().find("first instance"), std::string::npos);
    // Each answers the starts of its own installation.
    auto again = session.start(copy);
    ASSERT_EQ(again->wait(5s), 0);
    EXPECT_TRUE(other->waitForLine("activated by a second start", kStep)) << other->transcript();
    EXPECT_EQ(original->wait(0ms), std::nullopt);
}

TEST(ProgramInstances, AfterAKillTheNextStartIsTheFirst) {
    Session session;
    auto first = session.start(VORBLEN_PROGRAM);
    ASSERT_TRUE(first->waitForLine("window shown", kStep)) << first->transcript();
    // SIGKILL cannot be handled, so no destructor runs and nothing is cleaned up.
    first->kill(SIGKILL);
    // Waiting also reaps the process, so the pid written in the lock file no longer names a living
    // one when the next start examines it.
    ASSERT_EQ(first->wait(kStep), -1);
    // Its lock and socket are still there; the next start takes them over.
    ASSERT_TRUE(QFile::exists(
        QDir(session.path("runtime")).entryInfoList({"Vorblen-*.lock"}, QDir::Files).value(0).filePath()));
    auto next = session.start(VORBLEN_PROGRAM);
    ASSERT_TRUE(next->waitForLine("window shown", kStep)) << next->transcript();
    EXPECT_NE(next->transcript().find("first instance"), std::string::npos);
    // A further start proves that the new instance took over the socket as well, not just the
    // lock.
    auto second = session.start(VORBLEN_PROGRAM);
    ASSERT_EQ(second->wait(5s), 0);
    EXPECT_TRUE(next->waitForLine("activated by a second start", kStep)) << next->transcript();
}

// The program must get as far as reporting the failure itself: a clean exit status of 1 with a
// message, not a crash, which would show as another status.
TEST(ProgramStart, WithoutItsLibraryItSaysWhyAndExitsWithOne) {
    Session session;
    auto lonely = session.start(session.copyProgram("lonely", nullptr));
    EXPECT_EQ(lonely->wait(kStep), 1);
    while (lonely->readLine(1s)) {
    }
    EXPECT_NE(lonely->transcript().find("vorblen: Invalid argument(s): Failed to load dynamic library"),
              std::string::npos)
        << lonely->transcript();
}

// Here the library is found and loads, so the failure comes one step later than in the test above,
// when its content hash is compared with the one the application expects.
TEST(ProgramStart, WithALibraryOfAnotherBuildItSaysWhyAndExitsWithOne) {
    Session session;
    auto mismatched = session.start(session.copyProgram("mismatched", VORBLEN_OTHER_HASH_LIBRARY));
    EXPECT_EQ(mismatched->wait(kStep), 1);
    while (mismatched->readLine(1s)) {
    }
    EXPECT_NE(mismatched->transcript().find("vorblen: Bad state: Content hash of the application"), std::string::npos)
        << mismatched->transcript();
}

// The pid in a QLockFile's first line; 0 when there is none.
pid_t lockOwner(const QString& lockFolder) {
    // Exactly one lock is required: with two instances in the folder there would be no telling
    // whose pid to return. Text that is not a number also gives 0, so callers have a single value
    // to test for.
    const QFileInfoList locks = QDir(lockFolder).entryInfoList({QStringLiteral("Vorblen-*.lock")}, QDir::Files);
    if (locks.size() != 1) return 0;
    QFile lock(locks.first().filePath());
    if (!lock.open(QIODevice::ReadOnly)) return 0;
    return static_cast<pid_t>(QString::fromLatin1(lock.readLine()).trimmed().toLongLong());
}

// Running and not a zombie waiting for its parent.
bool alive(pid_t pid) {
    std::string stat;
    if (!readFile(fs::path("/proc") / std::to_string(pid) / "stat", stat)) return false;
    // The line reads like "412 (name) S 1 ...", and the name may itself hold spaces and brackets.
    // Searching for the last ")" skips all of it; the state letter stands two characters further
    // on. A process that is gone has no such file and was answered above.
    const auto state = stat.rfind(')');
    return state != std::string::npos && state + 2 < stat.size() && stat[state + 2] != 'Z';
}

// The test has two halves that share one session. In the first, a copy started by hand rewrites an
// autostart entry that names a deleted program. In the second, that copy is killed and the
// desktop's own launcher reads the rewritten entry, so the quoting is proven by what is really
// started and not by comparing text.
TEST(ProgramAtLogin, RepairsAnEntryLeftByADeletedCopyAndTheSessionStartsThisCopy) {
    if (!fs::exists("/usr/bin/gio") || !fs::exists("/usr/bin/desktop-file-validate")) {
        GTEST_SKIP() << "gio (libglib2.0-bin) or desktop-file-validate (desktop-file-utils) is not installed";
    }
    Session session;
    // Quotes, dollar, backtick and backslash are the characters with a special meaning inside a
    // quoted Exec argument, and the spaces make the quoting necessary in the first place.
    const std::string copy = session.copyProgram("Vorblen copy \"quoted\" $HOME `id` back\\slash");
    // The links under /proc show resolved paths, so the comparisons below need the resolved form,
    // in case the temporary folder is reached through a link.
    const std::string canonical = fs::canonical(copy).string();
    const fs::path entry = fs::path(session.path("config").toStdString()) / "autostart" / "vorblen.desktop";
    fs::create_directories(entry.parent_path());
    const std::string planted =
        "[Desktop Entry]\nType=Application\nName=Vorblen\nExec=\"/deleted/folder/vorblen\" --autostart\n";
    ASSERT_TRUE(writeFile(entry, planted));

    // Started as a user starts it (no test marker), the copy points the entry at itself.
    auto first = session.start(copy);
    ASSERT_TRUE(first->waitForLine("window shown", kStep)) << first->transcript();
    std::string repaired = planted;
    const auto until = std::chrono::steady_clock::now() + kStep;
    // The program rewrites the entry at some time after its window is shown, so the file is
    // polled. A read that fails, for instance while the file is being replaced, is reset to the
    // planted text and tried again.
    while (repaired == planted && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(50ms);
        if (!readFile(entry, repaired)) repaired = planted;
    }
    ASSERT_NE(repaired, planted) << "the entry was not repaired\n" << first->transcript();
    EXPECT_EQ(repaired.find("/deleted/folder"), std::string::npos) << repaired;
    const auto validated = test::run_process({"desktop-file-validate", entry.string()}, {}, kStep);
    EXPECT_EQ(validated.exit_code, 0) << validated.out << validated.err;
    first->kill(SIGKILL);
    ASSERT_EQ(first->wait(kStep), -1);
    // The killed program's lock file stays behind with this pid in it. It is kept so that the
    // search below does not take the old owner for the new one.
    const pid_t killed = first->pid();

    // GLib's launcher, as a GNOME session runs autostart entries, starts exactly this copy, at login.
    test::ChildProcess launcher({"gio", "launch", entry.string()}, session.options());
    // The launcher starts the program as a process of its own, so the test holds no handle to it.
    // Its pid is taken from the instance lock, once that names a living process other than the
    // killed one.
    pid_t started = 0;
    const auto launchedBy = std::chrono::steady_clock::now() + kStep;
    while (std::chrono::steady_clock::now() < launchedBy) {
        const pid_t owner = lockOwner(session.path("runtime"));
        if (owner > 0 && owner != killed && alive(owner)) {
            started = owner;
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_NE(started, 0) << "no copy took the instance lock\n" << launcher.transcript();
    std::string commandLine;
    ASSERT_TRUE(readFile(fs::path("/proc") / std::to_string(started) / "cmdline", commandLine));
    // The arguments in cmdline each end in a NUL. The length 13 (1 + 11 + 1) is given because a
    // string built from the bare literal would stop at its first NUL and be empty.
    EXPECT_EQ(commandLine, canonical + std::string("\0--autostart\0", 13));
    std::error_code ignored;
    // With an error code a failed read gives an empty path, and so a failed comparison with both
    // values printed, where the other overload would throw.
    EXPECT_EQ(fs::read_symlink(fs::path("/proc") / std::to_string(started) / "exe", ignored), fs::path(canonical));
    // The started program inherits the launcher's output, so its log lines turn up in the
    // launcher's transcript.
    EXPECT_TRUE(launcher.waitForLine("window kept hidden: launched at login", kStep)) << launcher.transcript();

    // It is ours (through the launcher): end it by its pid.
    ASSERT_EQ(::kill(started, SIGTERM), 0);
    // The test is not its parent and cannot wait for its exit, so it polls. alive() counts a
    // zombie as ended, since the parent may take its time to collect it.
    const auto endedBy = std::chrono::steady_clock::now() + kStep;
    while (alive(started) && std::chrono::steady_clock::now() < endedBy) std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(alive(started));
}

// XWD as xwd writes it for a true- or direct-colour screen: a big-endian header, the window name,
// the colour map (which a direct-colour screen's pixels index by component), then ZPixmap rows.
QImage decodeXwd(const std::string& bytes) {
    const auto* data = reinterpret_cast<const uchar*>(bytes.data());
    // The header is a row of 32-bit words, and `index` counts words: field(19) reads bytes 76 to
    // 79. The size check that follows covers every field used here and has to stay ahead of the
    // first call.
    const auto field = [data](int index) { return qFromBigEndian<quint32>(data + 4 * index); };
    if (bytes.size() < 100) return {};
    const quint32 headerSize = field(0), format = field(2), width = field(4), height = field(5);
    const quint32 byteOrder = field(7), bitsPerPixel = field(11), bytesPerLine = field(12), visualClass = field(13);
    const quint32 redMask = field(14), greenMask = field(15), blueMask = field(16), colours = field(19);
    const size_t map = headerSize;
    // Each colour entry takes 12 bytes, so 256 of them put the first pixel 3072 bytes after the
    // header.
    const size_t start = map + size_t{colours} * 12;
    // Format 2 is ZPixmap. The product is formed in size_t so that large header values cannot wrap
    // in 32 bits and slip past the check; cut-off output ends here as a null image.
    if (format != 2 || width == 0 || bytes.size() < start + size_t{bytesPerLine} * height) return {};
    // Packed 24-bit pixels come in rows as long as 32-bit ones would be.
    const quint32 bytesPerPixel = bitsPerPixel / 8;
    // Rows are stepped by bytesPerLine, never by width times pixel size, as they may be padded. At
    // 1600 pixels of 3 bytes a row holds 4800 bytes of data but may be 6400 long; a row shorter
    // than its pixels is refused.
    if ((bytesPerPixel != 3 && bytesPerPixel != 4) || bytesPerLine < width * bytesPerPixel) return {};
    // Class 5 is DirectColor. The 256 entries are required because an eight-bit component is used
    // as an index into the map.
    const bool direct = visualClass == 5 && colours >= 256;
    const auto component = [&](quint32 pixel, quint32 mask, int offset) -> int {
        // __builtin_ctz(0) is undefined, hence the test for an empty mask. With the mask 0xff0000
        // the shift is 16, and the pixel 0x123456 gives a red of 0x12.
        const int shift = mask ? __builtin_ctz(mask) : 0;
        const quint32 value = (pixel & mask) >> shift;
        // On a true-colour screen the component is the intensity itself. This takes masks of eight
        // bits, as a narrower one would give values that are not scaled up to 255.
        if (!direct) return static_cast<int>(value);
        // Each XWDColor: pixel (4), red, green, blue (2 each), flags, pad.
        return qFromBigEndian<quint16>(data + map + 12 * size_t{value} + 4 + offset) >> 8;
    };
    QImage image(static_cast<int>(width), static_cast<int>(height), QImage::Format_RGB32);
    for (quint32 y = 0; y < height; ++y) {
        const uchar* row = data + start + size_t{bytesPerLine} * y;
        for (quint32 x = 0; x < width; ++x) {
            const uchar* at = row + bytesPerPixel * x;
            quint32 pixel = 0;
            for (quint32 i = 0; i < bytesPerPixel; ++i) {
                // Builds the pixel from its lowest byte upwards. Byte order 0 is least significant
                // first: 56 34 12 is read as it stands and gives 0x123456. In the other order the
                // same pixel is stored as 12 34 56 and read from its end.
                const quint32 byte = at[byteOrder == 0 ? i : bytesPerPixel - 1 - i];
                pixel |= byte << (8 * i);
            }
            image.setPixel(
                static_cast<int>(x), static_cast<int>(y),
                qRgb(component(pixel, redMask, 0), component(pixel, greenMask, 2), component(pixel, blueMask, 4)));
        }
    }
    return image;
}

// How much of the area one colour covers, and how many colours it holds.
std::pair<double, int> colourSpread(const QImage& image, const QRect& area) {
    // The area must be non-empty and lie inside the image. A blank window gives {1.0, 1}; if
    // 900000 of the 921600 pixels of a 1280 by 720 area share one colour, the share is about
    // 0.977.
    QHash<QRgb, int> counts;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) ++counts[image.pixel(x, y)];
    }
    int most = 0;
    for (const int n : counts) most = std::max(most, n);
    return {double(most) / (area.width() * area.height()), static_cast<int>(counts.size())};
}

bool displayToolsInstalled() {
    return fs::exists("/usr/bin/Xvfb") && fs::exists("/usr/bin/xwininfo") && fs::exists("/usr/bin/xwd") &&
           fs::exists("/usr/bin/xprop");
}

// An X server of the test's own, the display number read from its standard output.
std::string startXvfb(const Session& session, std::unique_ptr<ChildProcess>& server, const std::string& screen) {
    // With -displayfd the server picks a free display number itself and writes it to the given
    // descriptor, here its standard output. Tests running side by side therefore cannot collide on
    // a number. The process goes to the caller, who has to keep it for as long as the display is
    // used and can print its transcript on failure.
    server = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", screen},
        session.options());
    // Lines that are not purely a number are skipped. An empty result means that no number came
    // before the output ended or a wait ran out.
    while (auto line = server->readLine(kStep)) {
        if (QRegularExpression(QStringLiteral("^\\d+$")).match(QString::fromStdString(*line)).hasMatch()) {
            return ":" + *line;
        }
    }
    return {};
}

struct MappedWindow {
    QString id;
    QRect frame;  // in the server's pixels
};

// The window titled Vorblen once it is mapped; an empty id with the last tree seen in `tree`.
MappedWindow findMappedWindow(const std::string& display, std::string& lastTree) {
    // Matches tree lines such as 0x200007 "Vorblen": ("a" "b")  1280x720+10+10  +10+10. The
    // captures are the id, width, height, x and y, while QRect takes x and y first, hence the
    // order 4, 5, 2, 3 below. A negative place is written as +-5.
    const QRegularExpression entry(QStringLiteral("(0x[0-9a-f]+) \"Vorblen\": .* (\\d+)x(\\d+)\\+(-?\\d+)\\+(-?\\d+)"));
    const auto until = std::chrono::steady_clock::now() + kStep;
    while (std::chrono::steady_clock::now() < until) {
        MappedWindow found;
        const auto tree = test::run_process({"xwininfo", "-display", display, "-root", "-tree"}, {}, 10s);
        lastTree = tree.out + tree.err;
        for (const QString& line : QString::fromStdString(tree.out).split('\n')) {
            const auto match = entry.match(line);
            if (match.hasMatch()) {
                found.id = match.captured(1);
                found.frame = QRect(match.captured(4).toInt(), match.captured(5).toInt(), match.captured(2).toInt(),
                                    match.captured(3).toInt());
            }
        }
        // The tree also lists windows that are created but not yet mapped, so the state is asked
        // for separately. If it is not viewable yet, the whole search starts again, because id and
        // geometry may have changed by then.
        if (!found.id.isEmpty()) {
            const auto info =
                test::run_process({"xwininfo", "-display", display, "-id", found.id.toStdString()}, {}, 10s);
            if (info.out.find("Map State: IsViewable") != std::string::npos) return found;
        }
        std::this_thread::sleep_for(100ms);
    }
    return {};
}

// The window keeps its logical size and place under a scale factor: the server sees them scaled,
// the smallest size included.
TEST(ProgramOnADisplay, UnderAScaleFactorItsSizesStayLogical) {
    if (!displayToolsInstalled()) GTEST_SKIP() << "Xvfb, xwininfo, xprop (x11-utils) or xwd (x11-apps) is missing";
    struct Case {
        const char* factor;
        QRect frame;
        QSize minimum;
    };
    // The logical frame is 10,10 with 1280 by 720 and the logical minimum 720 by 520. Times 1.5
    // that is 15,15 with 1920 by 1080 and 1080 by 780; times 2 it is 20,20 with 2560 by 1440 and
    // 1440 by 1040.
    const Case cases[] = {
        {"1.5", QRect(15, 15, 1920, 1080), QSize(1080, 780)},
        {"2", QRect(20, 20, 2560, 1440), QSize(1440, 1040)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.factor);
        // Each factor gets fresh folders, so neither settings nor an instance lock carry over from
        // the round before.
        Session session;
        std::unique_ptr<ChildProcess> server;
        // The larger case reaches to 2580 by 1460, so the screen is chosen big enough to hold the
        // whole window.
        const std::string display = startXvfb(session, server, "2800x1600x24");
        ASSERT_FALSE(display.empty()) << server->transcript();
        test::KeyringSession keyring;
        auto program =
            session.start(VORBLEN_PROGRAM, {},
                          {"DISPLAY=" + display, "QT_QPA_PLATFORM=xcb", std::string("QT_SCALE_FACTOR=") + c.factor,
                           "DBUS_SESSION_BUS_ADDRESS=" + keyring.busAddress()});
        ASSERT_TRUE(program->waitForLine("window shown", kStep)) << program->transcript();
        std::string lastTree;
        const MappedWindow window = findMappedWindow(display, lastTree);
        ASSERT_FALSE(window.id.isEmpty()) << "no mapped window titled Vorblen\n" << lastTree << program->transcript();
        EXPECT_EQ(window.frame, c.frame);
        // The minimum size is read from the property a window manager would obey, so this checks
        // what the program tells the server and not what it believes itself.
        const auto hints = test::run_process(
            {"xprop", "-display", display, "-id", window.id.toStdString(), "WM_NORMAL_HINTS"}, {}, 10s);
        const auto minimum = QRegularExpression(QStringLiteral("minimum size: (\\d+) by (\\d+)"))
                                 .match(QString::fromStdString(hints.out));
        ASSERT_TRUE(minimum.hasMatch()) << hints.out << hints.err;
        EXPECT_EQ(QSize(minimum.captured(1).toInt(), minimum.captured(2).toInt()), c.minimum);
    }
}

TEST(ProgramOnADisplay, ItsWindowIsMappedAt1280By720AndDrawn) {
    if (!displayToolsInstalled()) GTEST_SKIP() << "Xvfb, xwininfo, xprop (x11-utils) or xwd (x11-apps) is missing";
    Session session;
    std::unique_ptr<ChildProcess> server;
    const std::string display = startXvfb(session, server, "1600x900x24");
    ASSERT_FALSE(display.empty()) << server->transcript();

    // A keyring for the key vault: without one the window shows only the locked notice.
    test::KeyringSession keyring;
    auto program = session.start(
        VORBLEN_PROGRAM, {},
        {"DISPLAY=" + display, "QT_QPA_PLATFORM=xcb", "DBUS_SESSION_BUS_ADDRESS=" + keyring.busAddress()});
    ASSERT_TRUE(program->waitForLine("window shown", kStep)) << program->transcript();

    // The window by its title, mapped, at its size and place.
    std::string lastTree;
    const MappedWindow window = findMappedWindow(display, lastTree);
    ASSERT_FALSE(window.id.isEmpty()) << "no mapped window titled Vorblen\n" << lastTree << program->transcript();
    const QRect frame = window.frame;
    EXPECT_EQ(frame, QRect(10, 10, 1280, 720));

    // Drawn content in the window's rectangle, not an empty frame: the first frames may still be
    // on their way, so look again until they are there.
    QImage shot;
    // Starts as the reading of a blank window, so the checks at the end fail unless a screenshot
    // has shown more.
    std::pair<double, int> spread{1.0, 1};
    const QString output = QStringLiteral(VORBLEN_E2E_OUTPUT_DIR) + QStringLiteral("/vorblen-xvfb.png");
    QDir().mkpath(QStringLiteral(VORBLEN_E2E_OUTPUT_DIR));
    const auto drawnBy = std::chrono::steady_clock::now() + kStep;
    while (std::chrono::steady_clock::now() < drawnBy) {
        // The whole screen is captured, not just the window, so the frame found above can be used
        // directly as coordinates in the picture.
        const auto xwd = test::run_process({"xwd", "-display", display, "-root", "-silent"}, {}, 20s);
        shot = decodeXwd(xwd.out);
        // An unreadable picture fails at once: looking again helps against a window not yet drawn,
        // not against output that cannot be decoded.
        ASSERT_FALSE(shot.isNull()) << "xwd gave no image (" << xwd.out.size() << " bytes, exit " << xwd.exit_code
                                    << "): " << xwd.err;
        spread = colourSpread(shot, frame.intersected(shot.rect()));
        // Both conditions are needed. A single line of text on a plain ground can have many shades
        // and still leave one colour above 98 percent, while two large plain areas pass the share
        // but have only two colours.
        if (spread.first < 0.98 && spread.second >= 4) break;
        std::this_thread::sleep_for(200ms);
    }
    // Saved before the checks, so a failed run leaves its last picture behind as well.
    ASSERT_TRUE(shot.save(output)) << output.toStdString();
    std::printf("screenshot: %s\n", qPrintable(output));
    EXPECT_LT(spread.first, 0.98) << "the window is one colour";
    EXPECT_GE(spread.second, 4);
    // Outside the window the screen stays the server's own background.
    EXPECT_FALSE(frame.contains(QPoint(1590, 890)));
}

}  // namespace
}  // namespace vorblen
