/*
 * Exercises the phone engine, its launcher and its local channel against real files in temporary
 * folders. The fixture gives each test its own root with an empty model folder in it, and make()
 * builds an engine whose server has no process yet. Only the launcher test starts a child process,
 * a small shell script that reports the environment it was given. The last test goes through the
 * scope's providers instead of the fixture, to check how the engine is wired.
 */
#include "app/phone/phone_engine.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <memory>

#include <gtest/gtest.h>

#include "app/core/errors.h"
#include "app/host/device_chat_forward.h"
#include "app/phone/phone_local_channel.h"
#include "tests/support/qt_loop.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;
using test::runTask;
using test::spinUntil;

// A failed ASSERT here leaves only this helper; the calling test goes on with the failure
// recorded.
void touch(const QString& path) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write("GGUF");
}

// The model folder is one level below the root, so that tests can put files beside it and still
// have them removed with the root.
class PhoneEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_root.isValid());
        ASSERT_TRUE(QDir().mkpath(folder()));
    }
    QString folder() const { return m_root.filePath(QStringLiteral("local_models")); }
    QString in(const QString& name) const { return QDir(folder()).filePath(name); }
    std::unique_ptr<PhoneEngine> make() {
        return std::make_unique<PhoneEngine>(
            folder(), std::make_shared<LlamaServerProcess>(LlamaServerLimits{}, &launchPhoneEngine),
            makeNoPhoneRuntimeProbe());
    }

    QTemporaryDir m_root;
};

TEST_F(PhoneEngineTest, ListsTheGgufFilesByName) {
    touch(in(QStringLiteral("b.gguf")));
    touch(in(QStringLiteral("notes.txt")));
    touch(in(QStringLiteral("a.GGUF")));
    // A folder with a matching name: the listing asks for files only, so it must not appear.
    ASSERT_TRUE(QDir().mkpath(in(QStringLiteral("folder.gguf"))));
    auto engine = make();
    QStringList names;
    for (const QFileInfo& model : engine->listModels()) names << model.fileName();
    EXPECT_EQ(names, (QStringList{QStringLiteral("a.GGUF"), QStringLiteral("b.gguf")}));

    // Neither the folder nor the server exists here. listModels gives an empty list, and the
    // destructor skips the stop because the server is null.
    PhoneEngine missing(m_root.filePath(QStringLiteral("none")), nullptr, makeNoPhoneRuntimeProbe());
    EXPECT_TRUE(missing.listModels().isEmpty());
}

// Each refused path must fail with ArgumentError and leave its survivor on disk. Another exception
// type is not caught in the loop and fails the test.
TEST_F(PhoneEngineTest, DeletesOnlyFilesInsideTheFolder) {
    const QString outside = m_root.filePath(QStringLiteral("outside.gguf"));
    touch(outside);
    // This name shares the text "local_models" with the real folder, so a prefix check without the
    // closing slash would let its files through.
    ASSERT_TRUE(QDir().mkpath(m_root.filePath(QStringLiteral("local_models2"))));
    const QString sibling = m_root.filePath(QStringLiteral("local_models2/x.gguf"));
    touch(sibling);
    ASSERT_TRUE(QDir().mkpath(m_root.filePath(QStringLiteral("elsewhere"))));
    const QString linkedTarget = m_root.filePath(QStringLiteral("elsewhere/y.gguf"));
    touch(linkedTarget);
    // The link lies inside the model folder but leads out of it: "linked/y.gguf" looks like a path
    // inside and resolves to "elsewhere/y.gguf".
    ASSERT_TRUE(QFile::link(m_root.filePath(QStringLiteral("elsewhere")), in(QStringLiteral("linked"))));
    auto engine = make();

    struct Case {
        const char* name;
        QString path;
        QString survivor;
    };
    // The first four resolve to real files outside the folder. The folder itself is not a file,
    // and the missing file has an empty canonical path; for these two the survivor is the model
    // folder.
    const Case cases[] = {
        {"a path outside", outside, outside},
        {"out through ..", in(QStringLiteral("../outside.gguf")), outside},
        {"a sibling folder whose name starts the same", sibling, sibling},
        {"through a linked folder", in(QStringLiteral("linked/y.gguf")), linkedTarget},
        {"the folder itself", folder(), folder()},
        {"a missing file", in(QStringLiteral("gone.gguf")), folder()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            engine->deleteModel(c.path);
            ADD_FAILURE() << "deleted";
        } catch (const ArgumentError& error) {
            EXPECT_TRUE(errorText(error).contains(QLatin1String("not an imported model")))
                << errorText(error).toStdString();
        }
        EXPECT_TRUE(QFileInfo::exists(c.survivor));
    }

    const QString model = in(QStringLiteral("a.gguf"));
    touch(model);
    // The "./" shows that the resolved path decides, not the spelling: an odd path to a file
    // inside is accepted.
    engine->deleteModel(in(QStringLiteral("./a.gguf")));
    EXPECT_FALSE(QFileInfo::exists(model));
}

// The status is `stopped` until the first check, and the empty probe answer then turns it into
// `unsupported` while the runtime stays empty.
TEST_F(PhoneEngineTest, TheRuntimeCheckGivesUnsupported) {
    auto engine = make();
    EXPECT_EQ(engine->state().status, PhoneEngineStatus::stopped);
    EXPECT_FALSE(engine->checkRuntime().has_value());
    EXPECT_EQ(engine->state().status, PhoneEngineStatus::unsupported);
    EXPECT_FALSE(engine->state().runtime.has_value());
    runTask(engine->stop());  // nothing runs: nothing to do
}

// The script writes "library path|working folder" to the file named by its first argument, so the
// expected text is the script's own folder, a bar and the root passed as working folder.
TEST_F(PhoneEngineTest, TheLauncherGivesTheChildItsOwnFolderAsLibraryPath) {
    QTemporaryDir bin;
    ASSERT_TRUE(bin.isValid());
    const QString script = QDir(bin.path()).filePath(QStringLiteral("engine"));
    const QString seen = QDir(bin.path()).filePath(QStringLiteral("seen"));
    {
        // The block closes the file before the launch: its text must be on disk, and Linux refuses
        // to execute a file that is still open for writing.
        QFile file(script);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // Written under another name and then moved, so that the file at `seen` only ever appears
        // complete.
        file.write("#!/bin/sh\nprintf '%s|%s' \"$LD_LIBRARY_PATH\" \"$PWD\" > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"\n");
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    auto process = launchPhoneEngine(script, {seen}, m_root.path());
    ASSERT_TRUE(process->waitForFinished(10'000));
    EXPECT_EQ(process->exitCode(), 0);
    QFile result(seen);
    ASSERT_TRUE(result.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(result.readAll()), bin.path() + QLatin1Char('|') + m_root.path());

    EXPECT_THROW(launchPhoneEngine(QDir(bin.path()).filePath(QStringLiteral("missing")), {}, m_root.path()),
                 ProcessStartError);
}

// The texts are compared as whole strings, which works because ordered_json keeps its keys in
// insertion order. A method the channel does not know, here "models.list", gets the 404.
TEST_F(PhoneEngineTest, TheLocalChannelAnswersLocallyAndChatsEndWithNoModel) {
    std::shared_ptr<PhoneEngine> engine = make();
    PhoneLocalChannel channel(engine, hostDeviceChatForwarder());
    EXPECT_EQ(runTask(channel.call(HostCall{"host.info", "{}"})),
              (ChatAnswer{200, R"({"running":false,"vision":false})"}));
    EXPECT_EQ(runTask(channel.call(HostCall{"prompts.list", "{}"})), (ChatAnswer{200, R"({"prompts":[]})"}));
    EXPECT_EQ(runTask(channel.call(HostCall{"skills.list", "{}"})), (ChatAnswer{200, R"({"skills":[]})"}));
    EXPECT_EQ(runTask(channel.call(HostCall{"models.list", "{}"})),
              (ChatAnswer{404, R"({"error":{"type":"not_available","message":"Not available on this phone"}})"}));
    // The final item carries the status and the body with or without live deltas, so both modes
    // must give the same 503.
    for (const bool live : {false, true}) {
        SCOPED_TRACE(live ? "live" : "whole");
        auto stream = channel.chatStream(R"({"messages":[{"role":"user","content":"hi"}]})", live);
        const ChatAnswer answer = runTask(collectChatAnswer(std::move(stream), {}));
        EXPECT_EQ(answer.status, 503);
        EXPECT_NE(answer.text.find("No model is running"), std::string::npos) << answer.text;
    }
    runTask(channel.close());
    EXPECT_TRUE(channel.isClosed());
}

TEST(PhoneEngineDesktop, IsSwitchedOffAndStartsNothing) {
    QTemporaryDir root;
    AppScope scope;
    // Must come before the engine is first read: makePhoneEngine takes the folder from the scope
    // when it builds the engine. It also keeps the test out of the application data folder.
    scope.overrideWithValue(phoneModelFolderProvider, std::make_shared<QString>(root.path()));
    EXPECT_FALSE(scope.read(phoneLocalAvailableProvider));
    PhoneEngine& engine = scope.read(phoneEngineProvider);
    EXPECT_FALSE(engine.checkRuntime().has_value());
    EXPECT_EQ(engine.state().status, PhoneEngineStatus::unsupported);
    // Building the server object and checking the runtime must not have started a process.
    EXPECT_FALSE(scope.read(phoneModelServerProvider).hasProcess());
}

}  // namespace
}  // namespace vorblen
