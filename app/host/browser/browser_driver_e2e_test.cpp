// host_driver's browser tabs over its line protocol, and a driver killed with SIGKILL leaving no
// page engine process behind.
#include <QColor>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QScreen>
#include <QTemporaryDir>
#include <algorithm>
#include <csignal>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/http_peer.h"
#include "tests/support/qt_loop.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;

// Runs host_driver as a child with a folder of its own and speaks to it in lines of JSON, one
// command at a time.
class PageDriver {
public:
    PageDriver() {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The driver is a separate process and takes its sanitizer options from its environment.
        environment.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0:new_delete_type_mismatch=0"));
        // What the driver keeps under the home directory lands in the temporary folder and goes
        // with it.
        environment.insert(QStringLiteral("HOME"), m_dir.path());
        m_process.setProcessEnvironment(environment);
        // The driver's error output goes straight to the test's own, so the lines read in ask come
        // from standard output alone.
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(
            QStringLiteral(VORBLEN_HOST_DRIVER),
            {QStringLiteral("--dir"), m_dir.path(), QStringLiteral("--config-key"), QString(64, u'b'),
             QStringLiteral("--fake-local-api"), QStringLiteral("--ffi"), QStringLiteral(VORBLEN_FFI_LIBRARY)});
    }
    ~PageDriver() {
        // Covers tests that end early or never call kill; the wait collects the process before
        // QProcess is destroyed.
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    // Sends one command and waits for the line with the same id. Lines with another id or none are
    // dropped, and null comes back if the driver ends or 120 seconds pass.
    nlohmann::json ask(nlohmann::json command) {
        const std::string id = std::to_string(++m_asked);
        // The ids are the strings "1", "2" and so on, compared as strings with what the driver
        // echoes.
        command["id"] = id;
        m_process.write(QByteArray::fromStdString(command.dump() + "\n"));
        m_process.waitForBytesWritten(5000);
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (std::chrono::steady_clock::now() < deadline && m_process.state() != QProcess::NotRunning) {
            while (m_process.canReadLine()) {
                // Parsing without exceptions turns a line that is no JSON into a discarded value,
                // which is not an object and is passed over.
                const auto line = nlohmann::json::parse(m_process.readLine().toStdString(), nullptr, false);
                if (line.is_object() && line.value("id", nlohmann::json()) == id) return line;
            }
            // Short waits let the loop notice a passed deadline or an ended driver at least about
            // every 200 ms.
            m_process.waitForReadyRead(200);
        }
        return nullptr;
    }
    pid_t pid() const { return static_cast<pid_t>(m_process.processId()); }
    void kill() {
        ::kill(pid(), SIGKILL);
        // Waiting collects the ended child, so it does not linger as a zombie.
        m_process.waitForFinished(10000);
    }

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    int m_asked = 0;
};

// The page engine's processes below this one (a child's children too).
std::vector<pid_t> engineProcessesBelow(pid_t root) {
    // The root starts the list so that its children are found, but it is never added to the
    // engines.
    std::vector<pid_t> below{root};
    std::vector<pid_t> engines;
    // Repeats until a pass adds nothing, because a child may be listed before its parent. With
    // root 100, process 200 below it and 150 below 200, the first pass skips 150 and adds 200, the
    // second adds 150 and the third ends the loop.
    for (bool grew = true; grew;) {
        grew = false;
        for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
            bool number = false;
            const pid_t pid = entry.toInt(&number);
            // Skips names in /proc that are no process numbers, and processes already found,
            // without which the loop would not end.
            if (!number || std::find(below.begin(), below.end(), pid) != below.end()) continue;
            QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
            // A process may end between the listing and this open.
            if (!stat.open(QIODevice::ReadOnly)) continue;
            const QByteArray line = stat.readAll();
            // The name stands in brackets and may itself hold blanks or brackets, so the fields
            // are counted from the last one. From "42 (a b) c) S 7 ..." the rest is "S 7 ...",
            // giving state S and parent 7.
            const qsizetype close = line.lastIndexOf(')');
            if (close < 0) continue;
            const QList<QByteArray> fields = line.mid(close + 2).split(' ');
            if (fields.size() < 2 || fields[0] == "Z") continue;
            const pid_t parent = fields[1].toInt();
            if (std::find(below.begin(), below.end(), parent) == below.end()) continue;
            below.push_back(pid);
            // The kernel cuts process names to 15 characters, so QtWebEngineProcess appears as
            // "QtWebEngineProc"; the pattern leaves the closing bracket out.
            if (line.contains("(QtWebEngineProc")) engines.push_back(pid);
            grew = true;
        }
    }
    return engines;
}

bool anyAlive(const std::vector<pid_t>& pids) {
    for (const pid_t pid : pids) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly)) continue;
        const QByteArray line = stat.readAll();
        const qsizetype close = line.lastIndexOf(')');
        // A zombie has already ended and only waits to be collected, so it does not count as
        // alive.
        if (close >= 0 && line.mid(close + 2, 1) != "Z") return true;
    }
    return false;
}

TEST(BrowserDriver, OpensReadsAndShowsATabAndItsEngineEndsWithAKilledDriver) {
    test::HttpPeer server;
    server.route({{"path", "/one"},
                  {"headers", {{"content-type", "text/html; charset=utf-8"}}},
                  {"body", "<!DOCTYPE html><title>One</title><body><p>First page</p></body>"}});
    const std::string address = server.url("/one", "127.0.0.1");
    PageDriver driver;
    const auto opened = driver.ask({{"cmd", "browser.open"}, {"url", address}});
    ASSERT_EQ(opened.value("ok", false), true) << opened.dump();
    EXPECT_EQ(opened["tab"]["title"], "One") << opened.dump();
    EXPECT_EQ(opened["tab"]["url"], address);
    EXPECT_EQ(opened["tab"]["loading"], false);
    EXPECT_EQ(opened["tab"]["engine"], true);
    EXPECT_EQ(opened["tab"]["error"], nullptr);
    // The driver's own number for the tab, which later commands use to name it.
    const int tab = opened["tab"]["id"];

    const auto read = driver.ask({{"cmd", "browser.read"}});
    ASSERT_EQ(read.value("ok", false), true) << read.dump();
    EXPECT_EQ(read["page"], (nlohmann::json{{"title", "One"}, {"url", address}, {"text", "First page"}}));
    // The command itself is carried out; the answer false says that the text is no address.
    EXPECT_EQ(driver.ask({{"cmd", "browser.navigate"}, {"tab", tab}, {"text", "no address"}})["answer"], false);
    const auto shown = driver.ask({{"cmd", "browser.show"}, {"width", 320}, {"height", 200}});
    EXPECT_EQ(shown.value("ok", false), true) << shown.dump();

    // Collected before the kill: afterwards the orphans get another parent and could no longer be
    // found below the driver.
    const std::vector<pid_t> engines = engineProcessesBelow(driver.pid());
    // With an empty list the last check would pass without having tested a thing.
    ASSERT_FALSE(engines.empty());
    driver.kill();
    // A bound against a wedged engine, not a measure.
    EXPECT_TRUE(test::spinUntil([&] { return !anyAlive(engines); }, 5s));
}

// The view the driver shows, as the X server has it: blocks of four colours where the page put them.
TEST(BrowserDriver, TheShownPageIsDrawnOnTheDisplay) {
    test::HttpPeer server;
    // The four blocks of 100 by 100 pixels fill the square from 0,0 to 200,200; the rest of the
    // page stays white.
    const std::string block = "position:absolute;width:100px;height:100px;";
    server.route({{"path", "/blocks"},
                  {"headers", {{"content-type", "text/html; charset=utf-8"}}},
                  {"body",
                   "<!DOCTYPE html><title>Blocks</title><body style=\"margin:0;background:#fff\">"
                   "<div style=\"" +
                       block +
                       "left:0;top:0;background:#f00\"></div>"
                       "<div style=\"" +
                       block +
                       "left:100px;top:0;background:#0f0\"></div>"
                       "<div style=\"" +
                       block +
                       "left:0;top:100px;background:#00f\"></div>"
                       "<div style=\"" +
                       block + "left:100px;top:100px;background:#ff0\"></div></body>"}});
    PageDriver driver;
    const auto opened = driver.ask({{"cmd", "browser.open"}, {"url", server.url("/blocks", "127.0.0.1")}});
    ASSERT_EQ(opened["tab"]["title"], "Blocks") << opened.dump();
    const auto shown = driver.ask({{"cmd", "browser.show"}, {"width", 300}, {"height", 240}});
    ASSERT_EQ(shown.value("ok", false), true) << shown.dump();
    // A window number is valid across processes on one X server, so the test can grab a window the
    // driver owns.
    const WId window = static_cast<WId>(shown["window"].get<qulonglong>());
    // The middle of each block, and a point outside all four where the white background must show.
    const std::vector<std::tuple<int, int, QColor>> places{{50, 50, QColor(255, 0, 0)},
                                                           {150, 50, QColor(0, 255, 0)},
                                                           {50, 150, QColor(0, 0, 255)},
                                                           {150, 150, QColor(255, 255, 0)},
                                                           {250, 200, QColor(255, 255, 255)}};
    // Allows 16 steps per channel: 239 still passes for 255, 238 does not.
    const auto near = [](QColor a, QColor b) {
        return std::abs(a.red() - b.red()) <= 16 && std::abs(a.green() - b.green()) <= 16 &&
               std::abs(a.blue() - b.blue()) <= 16;
    };
    QImage picture;
    // Grabs again until all five points match, as the page may be painted some time after the
    // driver's answer.
    const bool drawn = test::spinUntil(
        [&] {
            picture = QGuiApplication::primaryScreen()->grabWindow(window).toImage();
            // A failed or too small grab would put the points outside the picture.
            if (picture.width() < 300 || picture.height() < 240) return false;
            for (const auto& [x, y, colour] : places) {
                if (!near(picture.pixelColor(x, y), colour)) return false;
            }
            return true;
        },
        30s);
    const QByteArray out = qgetenv("VORBLEN_SCREENS_OUT");
    const QString folder = out.isEmpty() ? QStringLiteral(VORBLEN_SCREENS_BUILD_DIR) : QString::fromLocal8Bit(out);
    QDir().mkpath(folder);
    // Saved before the expectation and whatever its result, so a failed run leaves the last
    // grabbed picture to look at.
    picture.save(QDir(folder).filePath(QStringLiteral("browser-blocks.png")));
    EXPECT_TRUE(drawn) << "see " << folder.toStdString() << "/browser-blocks.png";
}

TEST(BrowserDriver, ClosingTheTabLeavesNothingToRead) {
    test::HttpPeer server;
    server.route({{"path", "/one"},
                  {"headers", {{"content-type", "text/html; charset=utf-8"}}},
                  {"body", "<!DOCTYPE html><title>One</title><body>Text</body>"}});
    PageDriver driver;
    const auto opened = driver.ask({{"cmd", "browser.open"}, {"url", server.url("/one", "127.0.0.1")}});
    ASSERT_EQ(opened.value("ok", false), true) << opened.dump();
    EXPECT_EQ(driver.ask({{"cmd", "browser.close"}, {"tab", opened["tab"]["id"]}})["ok"], true);
    // The command still succeeds in form; without an open tab its page is null.
    EXPECT_EQ(driver.ask({{"cmd", "browser.read"}})["page"], nullptr);
    // The number of a closed tab is not accepted a second time.
    EXPECT_EQ(driver.ask({{"cmd", "browser.close"}, {"tab", opened["tab"]["id"]}})["ok"], false);
    const auto pane = driver.ask({{"cmd", "pane"}});
    EXPECT_TRUE(pane["state"]["browserTabs"].empty());
}

}  // namespace
}  // namespace vorblen
