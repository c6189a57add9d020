// device_driver as a child process over the real native library, keyring and files, measured
// against baselines of the same run. With 1000 stored conversations of 20 messages: its resident
// memory against an empty start (and the added memory per byte of the conversations' JSON), and
// its start-up to "loaded" against opening and parsing the same files here. Saving 2000 messages
// with 20 images into one conversation: the main loop's longest stall against the same at idle.
// Prints "figure NAME VALUE" lines; asserts only that the work was done.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/bridge/native_lib.h"
#include "app/bridge/storage.h"
#include "app/core/conversation_record.h"
#include "app/store/key_vault.h"
#include "app/store/system_secret_store.h"
#include "tests/support/file_bytes.h"
#include "tests/support/keyring_session.h"
#include "tests/support/qt_loop.h"

namespace vorblen {
namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using test::runTask;

constexpr int kConversations = 1000;
constexpr int kMessagesPerConversation = 20;
constexpr int kStartRounds = 5;  // each an empty and a full start
constexpr auto kSettle = std::chrono::milliseconds(1500);

constexpr int kSavedMessages = 2000;
constexpr int kSavedImages = 20;
// A multiple of 3, so base64 adds no padding: 196,608 bytes become 262,144 characters.
constexpr size_t kImageBytes = 192 * 1024;  // 256 KiB as base64
constexpr auto kIdleWindow = std::chrono::seconds(3);

// CLOCK_MONOTONIC is the same clock for all processes of the machine, so a time taken here can be
// subtracted from the "t" that the driver writes. That requires the driver to stamp its lines from
// the same clock, in milliseconds.
int64_t monotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

// Sorts its own copy. Needs at least one value; of an even count it returns the upper of the two
// middle ones, of the five rounds here the third.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// A deterministic source of words and bytes, so that every run stores the same content.
class Filler {
public:
    // A linear congruential step that relies on unsigned wrap-around at 64 bits. The low bits of
    // such a state repeat after short periods, so the top 31 are used; results lie from 0 to 2^31
    // - 1 and do not turn negative as an int.
    uint32_t next() {
        m_state = m_state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<uint32_t>(m_state >> 33);
    }
    QString words(int count) {
        static const char* const kWords[] = {"model", "the",   "context", "of",    "window", "token", "a",
                                             "reply", "which", "memory",  "file",  "and",    "runs",  "host",
                                             "to",    "when",  "device",  "quick", "layer",  "shows", "is"};
        QString text;
        for (int i = 0; i < count; ++i) {
            if (i > 0) text += QLatin1Char(i % 13 == 12 ? '.' : ' ');
            text += QLatin1String(kWords[next() % std::size(kWords)]);
        }
        return text;
    }
    QByteArray bytes(size_t size) {
        QByteArray data(static_cast<qsizetype>(size), Qt::Uninitialized);
        for (char& byte : data) byte = static_cast<char>(next());
        return data;
    }

private:
    // The fixed start value makes two Fillers give the same sequence, so the content depends on
    // the order and number of calls.
    uint64_t m_state = 0x5eed;
};

// Runs one driver and speaks JSON lines with it: commands with an id go to its standard input,
// answers and "device" events come back on its output in one stream. Reading is done by waitFor(),
// which loadedAt() and call() use; lines it passes over are gone for later waits.
class DriverProcess {
public:
    DriverProcess(const QString& dir, const QStringList& extra = {}) {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        startedAt = monotonicMs();
        m_process.start(QString::fromUtf8(qgetenv("VORBLEN_DEVICE_DRIVER")),
                        QStringList{QStringLiteral("--dir"), dir, QStringLiteral("--ffi"),
                                    QString::fromUtf8(qgetenv("VORBLEN_FFI_LIBRARY")),
                                    QStringLiteral("--password-iterations"), QStringLiteral("2")} +
                            extra);
    }
    ~DriverProcess() {
        if (m_process.state() == QProcess::NotRunning) return;
        m_process.kill();
        m_process.waitForFinished(5000);
    }

    // The next line that matches; null when none came in time or the driver ended.
    Json waitFor(const std::function<bool(const Json&)>& match,
                 std::chrono::seconds limit = std::chrono::seconds(120)) {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            while (m_process.canReadLine()) {
                const Json line = Json::parse(m_process.readLine().toStdString(), nullptr, false);
                // Noted during whichever wait reads it, as the line may be passed over by match.
                // Later device events leave the time alone, since the field is below 0 just until
                // the first.
                if (line.value("event", "") == "device" && firstDeviceAt < 0) firstDeviceAt = line.value("t", -1);
                if (match(line)) return line;
            }
            // Looked at after the buffered lines are used up, so an answer written just before the
            // driver ends is still found.
            if (m_process.state() == QProcess::NotRunning) return nullptr;
            m_process.waitForReadyRead(100);
        }
        return nullptr;
    }
    // The "t" of the first loaded state; -1 when it never came.
    int64_t loadedAt() {
        const Json line = waitFor([](const Json& line) {
            return line.value("event", "") == "device" && line["state"].value("loaded", false);
        });
        return line.is_object() ? line.value("t", int64_t{-1}) : -1;
    }
    // The command's result; a failed command fails the test.
    Json call(const std::string& cmd, Json arguments = Json::object()) {
        const std::string id = std::to_string(++m_ids);
        m_process.write(
            QByteArray::fromStdString(Json{{"cmd", cmd}, {"id", id}, {"args", std::move(arguments)}}.dump() + "\n"));
        m_process.waitForBytesWritten(30000);
        const Json answer = waitFor([&](const Json& line) { return line.value("id", Json()) == Json(id); });
        // EXPECT records the failure and goes on, so the caller gets null or what the answer
        // holds; a caller in a loop has to look at HasFailure().
        EXPECT_TRUE(answer.is_object() && answer.value("ok", false)) << cmd << ": " << answer.dump();
        return answer.is_object() ? answer.value("result", Json()) : Json();
    }
    // VmRSS in bytes; 0 when it cannot be read.
    double residentBytes() const {
        std::ifstream status("/proc/" + std::to_string(m_process.processId()) + "/status");
        for (std::string line; std::getline(status, line);) {
            // The line reads like "VmRSS:   2000 kB": substr(6) drops the label, stod skips the
            // blanks and stops at the unit, and 2000 becomes 2,048,000 bytes.
            if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) * 1024;
        }
        return 0;
    }
    bool quit() {
        call("quit");
        // True for an exit within 30 s, without a crash and with code 0. The next start uses the
        // same directory, so the wait also keeps two drivers from running on it at once.
        return m_process.waitForFinished(30000) && m_process.exitStatus() == QProcess::NormalExit &&
               m_process.exitCode() == 0;
    }

    int64_t startedAt = 0;
    int64_t firstDeviceAt = -1;

private:
    QProcess m_process;
    int m_ids = 0;
};

class ChatStoreBench : public ::testing::Test {
protected:
    void SetUp() override {
        if (NativeLib::instance().isInitialized()) return;
        runTask(
            NativeLib::instance().init({.libraryPath = qEnvironmentVariable("VORBLEN_FFI_LIBRARY"), .api = nullptr}));
    }

    QString path(const QString& name) const { return QDir(m_dir.path()).filePath(name); }

    // One start of the driver to make the vault's content key, which is read back from the keyring.
    std::string makeContentKey() {
        {
            DriverProcess driver(m_dir.path());
            EXPECT_GE(driver.loadedAt(), 0);
            // Storing a conversation makes the driver create its key. It is deleted again, as it
            // would otherwise be found beside the planted ones and make the full start count 1001.
            const Json id = driver.call("newConversation");
            driver.call("deleteConversation", {{"id", id}});
            EXPECT_TRUE(driver.quit());
        }
        SystemSecretStore store;
        return runTask(store.read(vault_entry::kContentKey)).value_or(std::string());
    }

    test::KeyringSession m_keyring;  // first: before anything joins the session bus
    QTemporaryDir m_dir;
};

// The stored form of a conversation of alternating questions and longer replies.
Conversation storedConversation(Filler& filler, int index) {
    Conversation conversation;
    // Hexadecimal, zero-padded to 16 digits: index 0 gives c-0000000000000001 and index 999 gives
    // c-00000000000003e8.
    conversation.id = QStringLiteral("c-%1").arg(index + 1, 16, 16, QLatin1Char('0'));
    const QDateTime created = QDateTime::fromSecsSinceEpoch(1'760'000'000 + index * 3600LL, Qt::UTC);
    conversation.createdAt = ChatTime(created);
    for (int m = 0; m < kMessagesPerConversation; ++m) {
        // Even messages are questions of 20 to 39 words, odd ones replies of 80 to 199. They are
        // 30 s apart, so the last, 570 s after the first, comes before the next conversation an
        // hour on.
        ChatMessage message{.role = m % 2 == 0 ? QStringLiteral("user") : QStringLiteral("assistant"),
                            .text = filler.words(m % 2 == 0 ? 20 + static_cast<int>(filler.next() % 20)
                                                            : 80 + static_cast<int>(filler.next() % 120)),
                            .at = ChatTime(created.addSecs(m * 30))};
        if (m % 2 == 1) message.speed = 42.5;
        conversation.messages.push_back(std::move(message));
    }
    return conversation;
}

TEST_F(ChatStoreBench, AThousandStoredConversationsMemoryAndStartUpAgainstAnEmptyStartAndParsingThem) {
    const std::string key = makeContentKey();
    ASSERT_EQ(key.size(), 32u) << "the driver made no content key";

    // Planted sealed with the key the vault keeps, under each file's own label, as the store writes them.
    const QString folder = path(QStringLiteral("device/conversations"));
    const QString aside = path(QStringLiteral("device/conversations-aside"));
    ASSERT_TRUE(QDir().mkpath(folder));
    Filler filler;
    double jsonBytes = 0;
    std::vector<std::pair<QString, std::string>> files;  // path and label
    for (int i = 0; i < kConversations; ++i) {
        const Conversation conversation = storedConversation(filler, i);
        const std::string plain = conversation.toJson().dump();
        jsonBytes += static_cast<double>(plain.size());
        // The label is given both to sealing and to opening and must be the same in both, so it is
        // kept beside the path for the baseline below.
        const std::string label = "conversation/" + conversation.id.toStdString();
        const QString file = QDir(folder).filePath(conversation.id + QStringLiteral(".json"));
        test::putFile(file, sealFile({.key = key, .label = label, .plain = plain}));
        files.emplace_back(file, label);
    }

    std::vector<double> emptyResident, fullResident, emptyStart, fullStart, fullLoad, baselines;
    // One start of the driver on the folder as it is: resident bytes after the settle, and the
    // times from the spawn and from its first device state to "loaded", in ms.
    struct Start {
        double resident = 0;
        double fromSpawn = 0;
        double fromFirstState = 0;
    };
    const auto start = [&](size_t conversations) -> std::optional<Start> {
        DriverProcess driver(m_dir.path());
        const int64_t loaded = driver.loadedAt();
        // gtest's ASSERT macros need a function returning void, so a start that did not load is
        // reported as an empty optional, which the round asserts on.
        if (loaded < 0) return std::nullopt;
        const Json state = driver.call("state");
        // Shows that the driver really read the planted files; a start that skipped them would
        // look fast and small.
        EXPECT_EQ(state["device"]["conversations"].size(), conversations);
        QThread::msleep(static_cast<unsigned long>(kSettle.count()));
        Start measured{.resident = driver.residentBytes(),
                       .fromSpawn = static_cast<double>(loaded - driver.startedAt),
                       .fromFirstState = static_cast<double>(loaded - driver.firstDeviceAt)};
        EXPECT_TRUE(driver.quit());
        return measured;
    };
    for (int round = 0; round < kStartRounds; ++round) {
        // Moving the folder aside and back gives the empty start without planting the files again.
        // Both starts and the baseline run in each round, so a slow spell of the machine tends to
        // touch all three.
        ASSERT_TRUE(QDir().rename(folder, aside));
        const std::optional<Start> empty = start(0);
        ASSERT_TRUE(QDir().rename(aside, folder));
        ASSERT_TRUE(empty.has_value()) << "the empty start did not load";
        const std::optional<Start> full = start(kConversations);
        ASSERT_TRUE(full.has_value()) << "the full start did not load";
        emptyResident.push_back(empty->resident);
        fullResident.push_back(full->resident);
        emptyStart.push_back(empty->fromSpawn);
        fullStart.push_back(full->fromSpawn);
        fullLoad.push_back(full->fromFirstState);

        // The baseline: the same files read, opened and parsed in this process one after the
        // other. The message count, 1000 x 20 = 20,000, shows that the content came out whole.
        const auto began = Clock::now();
        size_t messages = 0;
        for (const auto& [file, label] : files) {
            const std::optional<std::string> sealed = test::fileBytes(file);
            ASSERT_TRUE(sealed.has_value());
            messages += Json::parse(openFile({.key = key, .label = label, .sealed = *sealed}))["messages"].size();
        }
        baselines.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
        ASSERT_EQ(messages, size_t{kConversations} * kMessagesPerConversation);
    }

    const double empty = median(emptyResident);
    const double full = median(fullResident);
    const double baseline = median(baselines);
    std::printf("device driver, %d sealed conversations of %d messages (%.1f MB of JSON), median of %d:\n",
                kConversations, kMessagesPerConversation, jsonBytes / 1e6, kStartRounds);
    std::printf("  resident %.1f MB against %.1f MB empty, added %.2f bytes per JSON byte\n", full / 1e6, empty / 1e6,
                (full - empty) / jsonBytes);
    std::printf("  spawn to loaded %.0f ms (empty %.0f ms), first state to loaded %.0f ms; open + parse here %.1f ms\n",
                median(fullStart), median(emptyStart), median(fullLoad), baseline);
    std::printf("figure chat_store_memory_ratio %.3f\n", full / empty);
    std::printf("figure chat_store_memory_per_json_byte %.3f\n", (full - empty) / jsonBytes);
    std::printf("figure chat_store_startup_ratio %.3f\n", median(fullStart) / baseline);
    // Taking off the empty start leaves what the conversations add. With 500 ms full, 200 ms empty
    // and a baseline of 100 ms, for example, the two start-up figures are 5 and 3.
    std::printf("figure chat_store_startup_added_ratio %.3f\n", (median(fullStart) - median(emptyStart)) / baseline);
}

TEST_F(ChatStoreBench, LongestStallWhileSavingTwoThousandMessagesWithImagesAgainstIdle) {
    DriverProcess driver(m_dir.path(), {QStringLiteral("--stall-probe")});
    ASSERT_GE(driver.loadedAt(), 0);
    const std::string id = driver.call("newConversation").get<std::string>();
    // The measurement counts on a reading beginning a new window: this one is thrown away to keep
    // start-up and the new conversation out of the idle figure.
    driver.call("stalls");
    QThread::msleep(static_cast<unsigned long>(std::chrono::milliseconds(kIdleWindow).count()));
    const Json idle = driver.call("stalls");

    Filler filler;
    const auto began = Clock::now();
    constexpr int kEvery = kSavedMessages / kSavedImages;
    for (int i = 0; i < kSavedMessages; ++i) {
        Json arguments{{"id", id}, {"text", filler.words(30).toStdString()}};
        // kEvery is 2000 / 20 = 100, so messages 50, 150 and so on up to 1950 carry an image: 20
        // in all, the first not at the very start.
        if (i % kEvery == kEvery / 2) {
            arguments["images"] = Json::array({filler.bytes(kImageBytes).toBase64().toStdString()});
        }
        driver.call("appendMessage", std::move(arguments));
        // A failed call has not ended the test; without this, a driver that no longer answers
        // could cost 120 s for each remaining message.
        if (::testing::Test::HasFailure()) break;
    }
    const double savingMs = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
    // Read before the conversation is fetched, so the cost of sending back 2000 messages does not
    // count as a stall of saving.
    const Json saving = driver.call("stalls");
    const Json stored = driver.call("conversation", {{"id", id}});
    ASSERT_EQ(stored["messages"].size(), size_t{kSavedMessages});
    EXPECT_TRUE(driver.quit());

    const double idleMs = idle.value("longestMs", 0.0);
    const double savingLongestMs = saving.value("longestMs", 0.0);
    // Guards the division below; a missing "longestMs" was read as 0 and fails here too.
    ASSERT_GT(idleMs, 0.0);
    std::printf("device driver saving %d messages, %d with an image of %zu KiB base64, one save each (%.1f s):\n",
                kSavedMessages, kSavedImages, kImageBytes * 4 / 3 / 1024, savingMs / 1000);
    std::printf("  longest main-loop gap %.1f ms saving (%s ticks), %.1f ms idle over %lld s (%s ticks)\n",
                savingLongestMs, saving.value("ticks", Json()).dump().c_str(), idleMs,
                static_cast<long long>(kIdleWindow.count()), idle.value("ticks", Json()).dump().c_str());
    std::printf("figure chat_store_stall_ratio %.3f\n", savingLongestMs / idleMs);
}

}  // namespace
}  // namespace vorblen
