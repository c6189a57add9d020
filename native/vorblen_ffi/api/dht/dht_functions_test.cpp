// The table's DHT bodies: the record check before publishing, and what a body that fails does to
// the shared node.
#include "vorblen_ffi/api/dht/dht_functions.h"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "vorblen_ffi/runtime/bridge_runtime.h"
#include "vorblen_net/crypto/ed25519.h"
#include "vorblen_net/dht/bootstrap.h"
#include "vorblen_net/dht/testing/scripted_dht_node.h"
#include "vorblen_net/runtime/runtime.h"

namespace vorblen::ffi {
namespace {

using net::Bytes;
using test::finish_task;
using test::signed_item;

RemoteSealed record_of(const net::MutableItem& item) {
    return dht_lookup_result(item);
}

// Converts the record twice and compares, so "item" also means that two conversions agree. A
// NetError comes back as its text; any other exception escapes and fails the test.
std::string check(const RemoteSealed& record) {
    try {
        return dht_item_from_record(record) == dht_item_from_record(record) ? "item" : "unstable";
    } catch (const net::NetError& error) {
        return error.text();
    }
}

TEST(DhtItemFromRecord, TakesOnlyWhatANodeWouldBelieve) {
    // The edited cases each copy this record and damage one thing, so no second defect can explain
    // a refusal.
    const RemoteSealed good = record_of(signed_item(3, 1700000000, std::string(248, 'r')));
    struct Case {
        const char* name;
        RemoteSealed record;
        std::string outcome;
    };
    std::vector<Case> cases;
    const auto add = [&](const char* name, RemoteSealed record, const char* outcome) {
        cases.push_back({name, std::move(record), outcome});
    };
    add("a signed record", good, "item");
    // 1000 bytes here and 1001 below pin the limit on the value from both sides.
    add("a 1000-byte value", record_of(signed_item(3, 1, std::string(1000, 'x'))), "item");
    add("sequence 0", record_of(signed_item(3, 0, "v")), "item");
    add("a 1001-byte value", record_of(signed_item(3, 1, std::string(1001, 'x'))), "dht:record");
    add(
        "a 63-byte signature",
        [&] {
            RemoteSealed r = good;
            r.signature.pop_back();
            return r;
        }(),
        "dht:record");
    add(
        "a 65-byte signature",
        [&] {
            RemoteSealed r = good;
            r.signature.push_back(0);
            return r;
        }(),
        "dht:record");
    add(
        "a 31-byte key",
        [&] {
            RemoteSealed r = good;
            r.public_key.pop_back();
            return r;
        }(),
        "dht:record");
    // Built with -1 from the start, unlike the edited copies, so the sign is what gets tested and
    // not a mismatch with the signature.
    add("negative sequence", record_of(signed_item(3, -1, "v")), "dht:record");
    add(
        "another sequence than signed",
        [&] {
            RemoteSealed r = good;
            ++r.seq;
            return r;
        }(),
        "dht:record");
    add(
        "a changed value",
        [&] {
            RemoteSealed r = good;
            // One flipped bit keeps the length at 248, so only the signature can give the change
            // away.
            r.value[0] ^= 1;
            return r;
        }(),
        "dht:record");
    add(
        "another key",
        [&] {
            RemoteSealed r = good;
            // The key of seed 4 is genuine and of the right length; it is refused because it did
            // not sign this record.
            r.public_key = record_of(signed_item(4, 1, "v")).public_key;
            return r;
        }(),
        "dht:record");
    add(
        "a key that is no point",
        [&] {
            RemoteSealed r = good;
            // The length is right, so a length check lets it through; the failure has to surface
            // as dht:record too, not as an error of the key code.
            r.public_key = Bytes(32, 0xff);
            return r;
        }(),
        "dht:record");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check(c.record), c.outcome);
    }
}

TEST(DhtItemFromRecord, EmptyValueIsRefusedEvenWhenSigned) {
    // signed_item puts 16 bytes in for an empty text; sign an empty value by hand.
    const auto keys = net::crypto::ed25519_from_seed(Bytes(32, 5));
    const Bytes empty;
    // The signature covers exactly sequence 7 and the empty value, so the emptiness alone is left
    // as the reason for the refusal.
    const auto signature = net::crypto::ed25519_sign(keys, net::mutable_item_signing_input(7, empty));
    const RemoteSealed record{Bytes(keys.public_key.begin(), keys.public_key.end()), 7, empty,
                              Bytes(signature.begin(), signature.end())};
    EXPECT_EQ(check(record), "dht:record");
}

// The node and its settings are shared by the whole process, so the fixture stops any node left
// over, sets its own values and puts the defaults back afterwards.
class DhtBodyFailure : public testing::Test {
protected:
    void SetUp() override {
        net::dht_stop();
        net::DhtTimings timings;
        timings.query_timeout = std::chrono::milliseconds(300);
        net::set_dht_timings_for_testing(timings);
        net::set_dht_bootstrap_nodes({node_.address_text()});
    }
    void TearDown() override {
        net::dht_stop();
        net::set_dht_bootstrap_nodes(net::bootstrap_nodes_owned());
        net::set_dht_timings_for_testing(net::DhtTimings{});
    }

    // A real node in the slot, from a lookup that finds nothing.
    void start_node() {
        const auto key = signed_item(9, 1).public_key;
        EXPECT_FALSE(finish_task(net::remote_runtime().spawn(net::dht_lookup(key))).has_value());
        ASSERT_TRUE(net::dht_running());
    }

    // The body run as the table runs a DHT body: on "vorblen-remote", under the area "dht".
    static std::string run_as_table(asio::awaitable<void> body) {
        try {
            // forget_node_on_failure is the inner wrapper, so it meets the body's own exception
            // before that is turned into an "area:code" text.
            finish_task(bridge_runtime().spawn(run_on_remote("dht", forget_node_on_failure(std::move(body)))));
            return "done";
        } catch (const net::NetError& error) {
            return error.text();
        }
    }

    // As a member it exists before SetUp asks for its address and goes only after TearDown has
    // stopped the node that talks to it.
    test::ScriptedDhtNode node_{test::ScriptedDhtNode::Behaviour{}};
};

asio::awaitable<void> throws_logic_error() {
    throw std::logic_error("broken invariant");
    // Never reached, but it makes this a coroutine. Without it the exception would leave the plain
    // call c.body(), before run_as_table has anything to run.
    co_return;
}

asio::awaitable<void> throws_net_error() {
    throw net::NetError("dht", "timeout");
    co_return;
}

asio::awaitable<void> is_cancelled() {
    throw asio::system_error(asio::error::operation_aborted);
    co_return;
}

asio::awaitable<void> succeeds() {
    co_return;
}

TEST_F(DhtBodyFailure, OnlyABodyThatBreaksStopsTheNode) {
    struct Case {
        const char* name;
        // A function rather than an awaitable, since an awaitable runs only once and is made when
        // its case comes up.
        asio::awaitable<void> (*body)();
        std::string outcome;
        bool running_after;
    };
    const Case cases[] = {
        {"throws something else", &throws_logic_error, "dht:internal", false},
        {"fails with its own error", &throws_net_error, "dht:timeout", true},
        {"is cancelled", &is_cancelled, "dht:internal", true},
        {"succeeds", &succeeds, "done", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_node();
        const auto generation = net::dht_generation_for_testing();
        EXPECT_EQ(run_as_table(c.body()), c.outcome);
        // A cancelled body and a broken one give the same text, "dht:internal"; whether the node
        // survives sets them apart.
        EXPECT_EQ(net::dht_running(), c.running_after);
        if (c.running_after) {
            // A node that was stopped and rebuilt would be running as well; the unchanged
            // generation rules that out.
            EXPECT_EQ(net::dht_generation_for_testing(), generation) << "the same node";
        }
    }
    // After a broken body the next call builds a fresh node.
    ASSERT_EQ(run_as_table(throws_logic_error()), "dht:internal");
    EXPECT_FALSE(net::dht_running());
    const auto before = net::dht_generation_for_testing();
    start_node();
    EXPECT_NE(net::dht_generation_for_testing(), before);
}

}  // namespace
}  // namespace vorblen::ffi
