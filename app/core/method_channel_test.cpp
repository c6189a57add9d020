/*
 * Checks how calls are routed and answered in registries local to each test, so nothing touches
 * the one shared by the process. Handlers are installed directly on a registry, then called
 * through a MethodChannel or through call, and runTask waits for the reply. The cases cover the
 * choice of side, a missing handler, an error reply, an exception and a handler that removes
 * itself.
 */
#include "app/core/method_channel.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "tests/support/qt_loop.h"

namespace vorblen {
namespace {

using test::runTask;

struct Heard {
    QString method;
    QVariant argument;
};

// Notes each call in the given vector and answers with a copy of the reply. The vector is held by
// reference, so it must outlive the calls.
MethodHandler recorder(std::vector<Heard>& heard, MethodReply reply) {
    return [&heard, reply](QString method, QVariant argument) -> QCoro::Task<MethodReply> {
        heard.push_back({method, argument});
        co_return reply;
    };
}

TEST(MethodChannels, ACallReachesTheOtherSidesHandlerOnly) {
    MethodChannels registry;
    std::vector<Heard> program, app;
    registry.setHandler(ChannelSide::program, QStringLiteral("vorblen/window"),
                        recorder(program, MethodReply::success(true)));
    // Both sides use the same channel name, so a call sent to the wrong table would be answered
    // too and show up in the app's list.
    registry.setHandler(ChannelSide::app, QStringLiteral("vorblen/window"), recorder(app, MethodReply::success()));
    const MethodChannel appEnd(registry, QStringLiteral("vorblen/window"), ChannelSide::app);

    const MethodReply reply = runTask(appEnd.invokeMethod(QStringLiteral("isMaximized"), QVariantMap{{"a", 1}}));
    EXPECT_TRUE(reply.isValue());
    EXPECT_EQ(reply.value, QVariant(true));
    ASSERT_EQ(program.size(), 1u);
    EXPECT_EQ(program[0].method, QStringLiteral("isMaximized"));
    EXPECT_EQ(program[0].argument.toMap().value("a"), QVariant(1));
    EXPECT_TRUE(app.empty());
}

TEST(MethodChannels, NoHandlerIsNotImplementedAndAnErrorIsAnAnswer) {
    MethodChannels registry;
    const MethodChannel appEnd(registry, QStringLiteral("vorblen/store"), ChannelSide::app);
    EXPECT_EQ(runTask(appEnd.invokeMethod(QStringLiteral("startupState"))).kind, MethodReply::Kind::notImplemented);

    std::vector<Heard> heard;
    registry.setHandler(ChannelSide::program, QStringLiteral("vorblen/store"),
                        recorder(heard, MethodReply::failure(QStringLiteral("store_error"), QStringLiteral("x"))));
    const MethodReply reply = runTask(appEnd.invokeMethod(QStringLiteral("startupState")));
    EXPECT_EQ(reply.kind, MethodReply::Kind::error);
    EXPECT_EQ(reply.code, QStringLiteral("store_error"));

    // An empty handler removes the entry, so the channel answers as it did before one was
    // installed.
    registry.setHandler(ChannelSide::program, QStringLiteral("vorblen/store"), {});
    EXPECT_FALSE(registry.hasHandler(ChannelSide::program, QStringLiteral("vorblen/store")));
    EXPECT_EQ(runTask(appEnd.invokeMethod(QStringLiteral("startupState"))).kind, MethodReply::Kind::notImplemented);
}

TEST(MethodChannels, AHandlerThatThrowsFailsTheCall) {
    MethodChannels registry;
    registry.setHandler(ChannelSide::app, QStringLiteral("c"), [](QString, QVariant) -> QCoro::Task<MethodReply> {
        throw std::runtime_error("broken");
        // Never reached, but co_return makes this lambda a coroutine: the exception is then stored
        // in its task and rethrown when awaited.
        co_return MethodReply::success();
    });
    EXPECT_THROW(runTask(registry.call(ChannelSide::app, QStringLiteral("c"), QStringLiteral("m"))),
                 std::runtime_error);
}

TEST(MethodChannels, AHandlerRemovedDuringItsCallFinishesIt) {
    MethodChannels registry;
    int calls = 0;
    // The handler's own state lives in its closure: removing it must not free that mid-call.
    auto state = std::make_shared<QString>(QStringLiteral("kept"));
    registry.setHandler(ChannelSide::program, QStringLiteral("c"),
                        [&registry, &calls, state](QString, QVariant) -> QCoro::Task<MethodReply> {
                            ++calls;
                            // Drops the registry's copy of the running handler. The next line
                            // still reads the captured state, which works only because call holds
                            // a copy of its own.
                            registry.setHandler(ChannelSide::program, QStringLiteral("c"), {});
                            co_return MethodReply::success(*state);
                        });
    // Leaves the handler's closures as the only owners of the text, so freeing them too early
    // could not go unnoticed.
    state.reset();
    const MethodReply reply = runTask(registry.call(ChannelSide::program, QStringLiteral("c"), QStringLiteral("m")));
    EXPECT_EQ(reply.value, QVariant(QStringLiteral("kept")));
    // The removal did take effect: a second call finds no handler, and the count stays at 1.
    EXPECT_EQ(runTask(registry.call(ChannelSide::program, QStringLiteral("c"), QStringLiteral("m"))).kind,
              MethodReply::Kind::notImplemented);
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace vorblen
