/*
 * These tests start fake engines through `launchOwnedProcess` and check that they belong to their
 * own groups and end with them. Each fake reports events such as its pid and group, and the tests
 * wait for those with `spinUntil` before judging. `attach` has to follow a successful launch, and
 * `close` then ends the whole group, grandchildren included. The last test covers the case where
 * `close` never runs.
 */
#include "app/engine/model_process_ownership.h"

#include <QDir>
#include <QProcess>
#include <csignal>

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/fake_llama_server.h"
#include "tests/support/qt_loop.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;
using test::FakeLlamaServer;
using test::processGone;
using test::spinUntil;

const QStringList kAnyPort{QStringLiteral("--port"), QStringLiteral("0")};

std::unique_ptr<QProcess> launch(const FakeLlamaServer& fake) {
    return launchOwnedProcess(fake.executable(), kAnyPort, fake.folder());
}

TEST(OwnedProcessLaunch, EachChildLeadsANewGroupInItsOwnFolder) {
    FakeLlamaServer first;
    FakeLlamaServer second;
    LinuxModelProcessGroup group;
    const auto a = launch(first);
    const auto b = launch(second);
    group.attach(a->processId());
    group.attach(b->processId());
    // The launch returns before the fake has reported anything, so `front()` below may only be
    // called once both start events exist.
    ASSERT_TRUE(spinUntil([&] { return !first.events("start").empty() && !second.events("start").empty(); }));
    const auto startA = first.events("start").front();
    const auto startB = second.events("start").front();
    EXPECT_EQ(startA["pid"], a->processId());
    EXPECT_EQ(startA["pgid"], a->processId());
    EXPECT_EQ(startB["pgid"], b->processId());
    // Were the child still in the group of the test, killing its group would take the test down as
    // well.
    EXPECT_NE(startA["pgid"], ::getpgrp());
    EXPECT_EQ(startA["cwd"], QDir(first.folder()).canonicalPath().toStdString());
    const QString libraries = QString::fromStdString(startA["ldLibraryPath"].get<std::string>());
    EXPECT_EQ(libraries.section(u':', 0, 0), first.folder());
    group.close();
    EXPECT_TRUE(a->waitForFinished(2000));
    EXPECT_TRUE(b->waitForFinished(2000));
    EXPECT_TRUE(group.groupsForTesting().empty());
}

TEST(OwnedProcessLaunch, MissingExecutableFailsAtOnce) {
    EXPECT_THROW(launchOwnedProcess(QStringLiteral("/nonexistent/llama-server"), {}, QStringLiteral("/")),
                 ProcessStartError);
}

TEST(LinuxModelProcessGroup, CloseEndsTheGrandchild) {
    FakeLlamaServer fake(nlohmann::json{{"grandchild", true}});
    LinuxModelProcessGroup group;
    const auto child = launch(fake);
    group.attach(child->processId());
    ASSERT_TRUE(spinUntil([&] { return !fake.events("grandchild").empty(); }));
    const qint64 grandchild = fake.events("grandchild").front()["pid"].get<qint64>();
    EXPECT_FALSE(processGone(grandchild));
    group.close();
    EXPECT_TRUE(spinUntil([&] { return processGone(grandchild); }, 2s));
    // The spin runs the event loop, which may already have seen the child end.
    EXPECT_TRUE(child->state() == QProcess::NotRunning || child->waitForFinished(2000));
}

TEST(LinuxModelProcessGroup, RefusesAChildThatDoesNotLeadItsGroup) {
    FakeLlamaServer fake;
    QProcess plain;  // started without our launcher: in the test's own group
    plain.start(fake.executable(), kAnyPort);
    ASSERT_TRUE(plain.waitForStarted());
    LinuxModelProcessGroup group;
    EXPECT_THROW(group.attach(plain.processId()), StateError);
    // The refused child was never attached, so the test has to end it itself.
    plain.kill();
    plain.waitForFinished();
}

// SIGKILL gives the owner no chance to run a destructor or `close`, so only the parent-death
// signal can end the engine.
TEST(LinuxModelProcessGroup, EngineEndsWhenItsOwnerIsKilled) {
    FakeLlamaServer fake;
    QProcess owner;
    owner.setProgram(qEnvironmentVariable("VORBLEN_ENGINE_OWNER"));
    owner.setArguments({fake.executable()});
    owner.start();
    ASSERT_TRUE(owner.waitForStarted());
    ASSERT_TRUE(spinUntil([&] { return owner.canReadLine(); }));
    // The helper prints the engine's pid as its first line; text that is no number becomes 0 and
    // fails the next check.
    const qint64 engine = owner.readLine().trimmed().toLongLong();
    ASSERT_GT(engine, 0);
    ASSERT_TRUE(spinUntil([&] { return !fake.events("start").empty(); }));
    EXPECT_FALSE(processGone(engine));
    ::kill(static_cast<pid_t>(owner.processId()), SIGKILL);
    ASSERT_TRUE(owner.waitForFinished(2000));
    EXPECT_TRUE(spinUntil([&] { return processGone(engine); }, 2s));
}

}  // namespace
}  // namespace vorblen
