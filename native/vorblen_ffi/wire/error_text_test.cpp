/*
 * Pins down the exact texts built from failures, since the application tells failures apart by
 * them. One test compares the full text of a table of errors, the other checks how area and detail
 * are split. A change to a word in error_text.cpp has to be matched here.
 */
#include "vorblen_ffi/wire/error_text.h"

#include <gtest/gtest.h>

namespace vorblen::ffi {
namespace {

// Each row stores a finished NetError, so all errors are built when the table is initialised and
// the loop only compares them. A new kind needs a new row, as nothing ties the table to the enums.
TEST(ErrorText, RendersEveryKind) {
    struct Case {
        const char* name;
        net::NetError error;
        const char* text;
    };
    // The rows for key and protocol pass a message to show that it is dropped while the colon
    // stays. The refused rows go through the overload that takes a reason, so they also fix the
    // names of the reasons. The two from a text check that splitting and joining give the same
    // text back, even with a second colon or an empty detail.
    const Case cases[] = {
        {"key drops any message", net_error_to_string(NetErrorKind::key, "bad document"), "key:"},
        {"tls", net_error_to_string(NetErrorKind::tls, "handshake failed: crypto"), "tls:handshake failed: crypto"},
        {"io", net_error_to_string(NetErrorKind::io, "Address already in use (os error 98)"),
         "io:Address already in use (os error 98)"},
        {"connect", net_error_to_string(NetErrorKind::connect, "no address to try"), "connect:no address to try"},
        {"connection", net_error_to_string(NetErrorKind::connection, "timed out"), "connection:timed out"},
        {"protocol has nothing after the colon", net_error_to_string(NetErrorKind::protocol, "x"), "protocol:"},
        {"refused not_paired", net_error_to_string(net::RefuseReason::NotPaired), "refused:not_paired"},
        {"refused pairing_closed", net_error_to_string(net::RefuseReason::PairingClosed), "refused:pairing_closed"},
        {"refused wrong_code", net_error_to_string(net::RefuseReason::WrongCode), "refused:wrong_code"},
        {"refused full", net_error_to_string(net::RefuseReason::Full), "refused:full"},
        {"refused unavailable", net_error_to_string(net::RefuseReason::Unavailable), "refused:unavailable"},
        {"refused bad_request", net_error_to_string(net::RefuseReason::BadRequest), "refused:bad_request"},
        {"refused ticket", net_error_to_string(net::RefuseReason::Ticket), "refused:ticket"},
        {"dht busy", dht_error_to_string(DhtErrorKind::busy), "dht:busy"},
        {"dht stale", dht_error_to_string(DhtErrorKind::stale), "dht:stale"},
        {"dht unreachable", dht_error_to_string(DhtErrorKind::unreachable), "dht:unreachable"},
        {"dht rejected 302", dht_error_to_string(DhtErrorKind::rejected, 302), "dht:rejected:302"},
        {"dht rejected keeps the sign", dht_error_to_string(DhtErrorKind::rejected, -5), "dht:rejected:-5"},
        {"dht timeout", dht_error_to_string(DhtErrorKind::timeout), "dht:timeout"},
        {"remote signature", remote_signature_error(), "remote:signature"},
        {"net task", net_task_failure("task panicked: boom"), "internal:task panicked: boom"},
        {"dht task", remote_task_failure("dht"), "dht:internal"},
        {"portmap task", remote_task_failure("portmap"), "portmap:internal"},
        {"from a text", error_from_format("portmap:not_public:carrier_nat"), "portmap:not_public:carrier_nat"},
        {"from a text with an empty detail", error_from_format("format:"), "format:"},
    };
    for (const auto& c : cases) {
        // Adds the row's name to a failure message, as the expectation below is the same line for
        // every row.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.text(), c.text);
    }
}

// Checks the parts, which the full text cannot show: "portmap:refused:port" would read the same if
// it were split at the second colon. The last two lines check the same split for errors built from
// a kind or a reason, where "rejected:302" must not spill into the area.
TEST(ErrorText, AreaIsTheWordBeforeTheFirstColon) {
    const net::NetError error = error_from_format("portmap:refused:port");
    EXPECT_EQ(error.area(), "portmap");
    EXPECT_EQ(error.detail(), "refused:port");
    EXPECT_EQ(dht_error_to_string(DhtErrorKind::rejected, 302).area(), "dht");
    EXPECT_EQ(net_error_to_string(net::RefuseReason::Ticket).detail(), "ticket");
}

}  // namespace
}  // namespace vorblen::ffi
