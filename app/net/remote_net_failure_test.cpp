/*
 * Pins how native error texts map to a problem, a matched code and a scope, and how failures
 * compare, hash and print. The table sends texts through NativeException and RemoteNetFailure::of,
 * the second test passes exception pointers of other types, and the last one builds values
 * directly.
 */
#include "app/net/remote_net_failure.h"

#include <QSet>
#include <unordered_set>

#include <gtest/gtest.h>

#include "app/bridge/native_exception.h"
#include "app/core/errors.h"

namespace vorblen {
namespace {

TEST(RemoteNetFailure, ClassifiesTheNativeText) {
    struct Case {
        const char* text;
        RemoteProblem problem;
        const char* code;
        // Expected for notPublic with a third part alone: "portmap:refused:pcp" has a third part
        // too, yet yields no scope.
        std::optional<QString> scope;
    };
    // The area matters as well as the kind: "dht:busy" is a timeout and "dht:stale" is stale, but
    // "portmap:busy" and "portmap:stale" are failed. The match is case-sensitive and must not
    // start inside a word, so "DHT:timeout" and "xdht:timeout" give failed with an empty code. A
    // trailing colon or a space ends the code: "dht:timeout:" leaves "dht:timeout".
    const Case cases[] = {
        {"portmap:not_public:carrier_nat", RemoteProblem::notPublic, "portmap:not_public:carrier_nat",
         QStringLiteral("carrier_nat")},
        {"portmap:not_public", RemoteProblem::notPublic, "portmap:not_public", std::nullopt},
        {"dht:timeout", RemoteProblem::timeout, "dht:timeout", std::nullopt},
        {"portmap:timeout", RemoteProblem::timeout, "portmap:timeout", std::nullopt},
        {"dht:busy", RemoteProblem::timeout, "dht:busy", std::nullopt},
        {"dht:bootstrap", RemoteProblem::unreachable, "dht:bootstrap", std::nullopt},
        {"dht:unreachable", RemoteProblem::unreachable, "dht:unreachable", std::nullopt},
        {"dht:rejected:too-big_2", RemoteProblem::refused, "dht:rejected:too-big_2", std::nullopt},
        {"portmap:refused", RemoteProblem::refused, "portmap:refused", std::nullopt},
        {"portmap:refused:pcp", RemoteProblem::refused, "portmap:refused:pcp", std::nullopt},
        {"portmap:no_gateway", RemoteProblem::noGateway, "portmap:no_gateway", std::nullopt},
        {"portmap:io", RemoteProblem::failed, "portmap:io", std::nullopt},
        {"dht:io", RemoteProblem::failed, "dht:io", std::nullopt},
        {"dht:internal", RemoteProblem::failed, "dht:internal", std::nullopt},
        {"remote:ticket", RemoteProblem::failed, "", std::nullopt},
        {"xdht:timeout", RemoteProblem::failed, "", std::nullopt},
        {"lookup failed after dht:stale", RemoteProblem::stale, "dht:stale", std::nullopt},
        {"portmap:busy", RemoteProblem::failed, "portmap:busy", std::nullopt},
        {"portmap:stale", RemoteProblem::failed, "portmap:stale", std::nullopt},
        {"DHT:timeout", RemoteProblem::failed, "", std::nullopt},
        {"dht:timeout:", RemoteProblem::timeout, "dht:timeout", std::nullopt},
        {"dht:internal (blocked in tests)", RemoteProblem::failed, "dht:internal", std::nullopt},
        {"", RemoteProblem::failed, "", std::nullopt},
    };
    for (const auto& c : cases) {
        // The cases share the expectations below, so the trace is what tells which text failed.
        SCOPED_TRACE(c.text);
        const RemoteNetFailure failure = RemoteNetFailure::of(NativeException(QString::fromUtf8(c.text)));
        EXPECT_EQ(remoteProblemName(failure.problem()), remoteProblemName(c.problem));
        EXPECT_EQ(failure.code(), QString::fromUtf8(c.code));
        EXPECT_EQ(failure.scope(), c.scope);
    }
}

TEST(RemoteNetFailure, ReadsOtherErrorsByTheirTextFormAndKeepsItsOwn) {
    const RemoteNetFailure own(RemoteProblem::stale, QStringLiteral("dht:stale"));
    // Equality covers the code as well, so this shows that the failure comes back whole and not
    // merely with the same problem.
    EXPECT_EQ(RemoteNetFailure::of(std::make_exception_ptr(own)), own);
    // Read in the text form, "Bad state: portmap:unsupported (blocked)".
    const auto guarded = RemoteNetFailure::of(std::make_exception_ptr(StateError("portmap:unsupported (blocked)")));
    // The prefix before the area is skipped and the code stops at the space, so "(blocked)" is not
    // part of it.
    EXPECT_EQ(guarded, RemoteNetFailure(RemoteProblem::failed, QStringLiteral("portmap:unsupported")));
    EXPECT_EQ(RemoteNetFailure::of(std::make_exception_ptr(std::runtime_error("dht:timeout"))),
              RemoteNetFailure(RemoteProblem::timeout, QStringLiteral("dht:timeout")));
    // A thrown int is no std::exception and offers no text to match, hence failed with an empty
    // code.
    EXPECT_EQ(RemoteNetFailure::of(std::make_exception_ptr(42)), RemoteNetFailure(RemoteProblem::failed, {}));
}

TEST(RemoteNetFailure, EqualityHashAndTextForm) {
    const RemoteNetFailure a(RemoteProblem::notPublic, QStringLiteral("portmap:not_public:carrier_nat"));
    const RemoteNetFailure same(RemoteProblem::notPublic, QStringLiteral("portmap:not_public:carrier_nat"));
    const RemoteNetFailure otherCode(RemoteProblem::notPublic, QStringLiteral("portmap:not_public"));
    const RemoteNetFailure otherProblem(RemoteProblem::failed, QStringLiteral("portmap:not_public:carrier_nat"));
    EXPECT_EQ(a, same);
    EXPECT_FALSE(a == otherCode);
    EXPECT_FALSE(a == otherProblem);
    // Equal values must hash alike for the set below to work; unequal hashes are not demanded,
    // since collisions are allowed.
    EXPECT_EQ(qHash(a), qHash(same));
    const std::unordered_set<RemoteNetFailure> set{a, same, otherCode, otherProblem};
    // Four values go in and "same" merges with "a", which leaves three.
    EXPECT_EQ(set.size(), 3u);
    EXPECT_EQ(a.text(), QStringLiteral("RemoteNetFailure(notPublic, portmap:not_public:carrier_nat)"));
    // An empty code still keeps the comma and the space.
    EXPECT_STREQ(RemoteNetFailure(RemoteProblem::failed, {}).what(), "RemoteNetFailure(failed, )");
}

}  // namespace
}  // namespace vorblen
