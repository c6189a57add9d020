// The table's DHT functions, dispatched as the application dispatches them, against eight
// bittorrent-dht nodes on 127.0.0.1 (tests/peers/dht_peer.mjs). They run in this process because
// the bootstrap setting that points the node at those nodes is reachable only from inside.
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/ffi_caller.h"
#include "tests/support/function_ids.h"
#include "tests/support/hex.h"
#include "vorblen_ffi/table/dispatch.h"
#include "vorblen_ffi/wire/posting.h"
#include "vorblen_net/crypto/ed25519.h"
#include "vorblen_net/dht/bootstrap.h"
#include "vorblen_net/dht/dht_service.h"
#include "vorblen_net/dht/testing/dht_peer_swarm.h"
#include "vorblen_net/dht/testing/scripted_dht_node.h"

namespace vorblen::test {
namespace {

using nlohmann::json;

// Copies the arguments into a buffer one byte larger than they need, so capacity is never zero: no
// arguments give capacity 1 and 5 bytes give 6. It also keeps capacity and length apart, so mixing
// them up would show.
uint8_t* buffer_of(net::ByteView args, int32_t& capacity) {
    capacity = static_cast<int32_t>(args.size()) + 1;
    auto* buffer = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(capacity)));
    if (!args.empty()) std::memcpy(buffer, args.data(), args.size());
    return buffer;
}

// Opens the reply port before the call, so an answer that comes at once has somewhere to go. It
// returns without waiting, which lets a test have several calls under way.
int64_t dispatch(int32_t id, net::ByteView args) {
    const int64_t port = Mailboxes::open_port();
    int32_t capacity = 0;
    uint8_t* buffer = buffer_of(args, capacity);
    ffi::dispatch_async(id, port, buffer, capacity, static_cast<int32_t>(args.size()));
    return port;
}

// A missing answer is recorded as a failure but does not end the test; the caller goes on with an
// empty Answer.
Answer wait_for(int64_t port) {
    auto answer = Mailboxes::wait(port);
    EXPECT_TRUE(answer.has_value()) << "no answer on port " << port;
    return answer.value_or(Answer{});
}

Answer call_sync(int32_t id) {
    // Fits only functions without arguments: there is no buffer to hand over, so both sizes are
    // zero.
    const ffi::Message message = ffi::dispatch_sync(id, nullptr, 0, 0);
    return answer_of(net::ByteView(message.data(), message.size()));
}

bool running() {
    const Answer answer = call_sync(fn::dht_running);
    EXPECT_EQ(answer.action, 0) << answer.text();
    // The payload is decoded only after a success; an error counts as not running, on top of the
    // failed expectation.
    return answer.action == 0 && ResultDecoder(answer.payload).boolean();
}

ArgEncoder record_args(const net::MutableItem& item) {
    // The order is part of the wire form: key, sequence, value, signature, the same order in which
    // a found record is read back.
    return ArgEncoder().bytes(item.public_key).i64(item.sequence).bytes(item.value).bytes(item.signature);
}

// "none", "<sequence>:<value>" or the error text.
std::string found(const Answer& answer) {
    if (answer.action != 0) return answer.text();
    ResultDecoder decoder(answer.payload);
    // The leading boolean says whether a record follows; after false there is nothing more to
    // read.
    if (!decoder.boolean()) return "none";
    const net::Bytes key = decoder.bytes();
    const int64_t sequence = decoder.i64();
    const net::Bytes value = decoder.bytes();
    const net::Bytes signature = decoder.bytes();
    // Bytes left over would mean that the two sides disagree about the fields.
    EXPECT_TRUE(decoder.at_end());
    EXPECT_EQ(key.size(), 32u);
    EXPECT_EQ(signature.size(), 64u);
    return std::to_string(sequence) + ":" + std::string(net::as_text(value));
}

std::string stored(const Answer& answer) {
    if (answer.action != 0) return answer.text();
    ResultDecoder decoder(answer.payload);
    const uint32_t nodes = decoder.u32();
    EXPECT_TRUE(decoder.at_end());
    // The number of nodes that accept a record can vary between runs, so only zero or more is told
    // apart.
    return nodes > 0 ? "stored" : "stored nowhere";
}

ArgEncoder key_args(uint8_t seed) {
    // Repeats the one byte 32 times as the seed, so a small number such as 42 stands for the same
    // key on every run.
    return ArgEncoder().bytes(net::crypto::ed25519_from_seed(net::Bytes(32, seed)).public_key);
}

class DhtFunctionsPeerTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        Mailboxes::set_finalizer([](VorblenPostedMessage message) { std::free(message.ptr); });
        // Needed before the first asynchronous call. It comes after the finalizer, so no message
        // can arrive before there is a way to free it.
        ffi::store_post_function(&Mailboxes::post);
    }

    void SetUp() override {
        // Ends a node left by an earlier test, so that the next DHT call builds one with the
        // settings made below.
        call_sync(fn::dht_stop);
        net::DhtTimings timings;
        // Every node of the swarm answers: a reply is only ever late (on a loaded machine by more
        // than a second), never lost, so a query waits long for it.
        timings.query_timeout = std::chrono::seconds(10);
        net::set_dht_timings_for_testing(timings);
        // Only two of the eight nodes are given as entry points; the others have to be found
        // through them.
        net::set_dht_bootstrap_nodes({swarm_.nodes()[0], swarm_.nodes()[5]});
    }

    void TearDown() override {
        // The node is stopped before the defaults return, so none built with the test's settings
        // lives on.
        call_sync(fn::dht_stop);
        net::set_dht_bootstrap_nodes(net::bootstrap_nodes_owned());
        net::set_dht_timings_for_testing(net::DhtTimings{});
    }

    // An ordinary member, so each test gets a swarm of its own and finds no records from another.
    PeerSwarm swarm_;
};

TEST_F(DhtFunctionsPeerTest, PublishedRecordsAreFoundByBothSides) {
    EXPECT_FALSE(running()) << "no node before the first DHT call";
    const net::MutableItem ours = signed_item(41, 1'700'000'000, std::string(248, 'r'));
    EXPECT_EQ(stored(wait_for(dispatch(fn::dht_publish, record_args(ours)))), "stored");
    EXPECT_TRUE(running());
    // Read by the peer's own implementation, so a record that only this library could understand
    // would fail.
    const json theirs = swarm_.get(ours.public_key);
    EXPECT_EQ(theirs.value("valid", false), true) << theirs.dump();
    EXPECT_EQ(theirs.value("value", ""), hex(ours.value));

    ASSERT_GE(swarm_.put(42, 12, "put by the peer").value("stored", 0), 1);
    EXPECT_EQ(found(wait_for(dispatch(fn::dht_lookup, key_args(42)))), "12:put by the peer");
    // Nothing is published under seed 43: a key without a record is a successful answer, not an
    // error.
    EXPECT_EQ(found(wait_for(dispatch(fn::dht_lookup, key_args(43)))), "none");
    EXPECT_EQ(found(wait_for(dispatch(fn::dht_lookup, ArgEncoder().bytes(ours.public_key)))),
              "1700000000:" + std::string(248, 'r'));
}

TEST_F(DhtFunctionsPeerTest, ConcurrentLookupsShareOneNodeAndStopEndsIt) {
    ASSERT_GE(swarm_.put(44, 3, "shared").value("stored", 0), 1);
    EXPECT_EQ(found(wait_for(dispatch(fn::dht_lookup, key_args(44)))), "3:shared");
    const auto earlier = net::dht_generation_for_testing();
    ASSERT_TRUE(earlier.has_value());
    call_sync(fn::dht_stop);

    // Both calls are sent before either is waited for, and right after a stop, so they meet while
    // there is no node.
    const int64_t first = dispatch(fn::dht_lookup, key_args(44));
    const int64_t second = dispatch(fn::dht_lookup, key_args(44));
    EXPECT_EQ(found(wait_for(first)), "3:shared");
    EXPECT_EQ(found(wait_for(second)), "3:shared");
    const auto generation = net::dht_generation_for_testing();
    ASSERT_TRUE(generation.has_value());
    // If the earlier generation was 1, one shared node gives 2, while a node for each lookup would
    // give 3.
    EXPECT_EQ(*generation, *earlier + 1) << "one node for both lookups";
    EXPECT_EQ(found(wait_for(dispatch(fn::dht_lookup, key_args(44)))), "3:shared");
    EXPECT_EQ(net::dht_generation_for_testing(), generation) << "later calls keep using the node";

    EXPECT_EQ(call_sync(fn::dht_stop).action, 0);
    EXPECT_FALSE(running());
    // The record is still found because the swarm holds it, not the node that was stopped.
    EXPECT_EQ(found(wait_for(dispatch(fn::dht_lookup, key_args(44)))), "3:shared");
    ASSERT_TRUE(net::dht_generation_for_testing().has_value());
    EXPECT_EQ(*net::dht_generation_for_testing(), *generation + 1) << "a new node after dht_stop";
}

TEST_F(DhtFunctionsPeerTest, RefusedArgumentsStartNoNode) {
    // Signed with a value first and emptied afterwards, so the key and signature keep their proper
    // sizes.
    net::MutableItem empty = signed_item(45, 1, "v");
    empty.value.clear();
    // One byte short of a key.
    EXPECT_EQ(found(wait_for(dispatch(fn::dht_lookup, ArgEncoder().bytes(net::Bytes(31, 1))))), "dht:record");
    EXPECT_EQ(stored(wait_for(dispatch(fn::dht_publish, record_args(empty)))), "dht:record");
    // Both refusals came before the service was reached, so no node was built.
    EXPECT_FALSE(running());
}

}  // namespace
}  // namespace vorblen::test
