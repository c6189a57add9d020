/*
 * Drives sinks against Mailboxes, which the fixture installs as the post function, then reads back
 * what reached each port: how many messages, their action and their payload. Action 0 is an item
 * and 2 the end of the stream. Payloads are decoded field by field, so the order of the reads is
 * itself part of what is checked. The port parser posts nothing and is tested without the fixture.
 */
#include "vorblen_ffi/handles/stream_sink.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "tests/support/ffi_caller.h"
#include "vorblen_ffi/wire/posting.h"
#include "vorblen_ffi/wire/wire_reader.h"

namespace vorblen::ffi {
namespace {

using test::Mailboxes;
using test::ResultDecoder;

ChatChunk chunk_of(std::string content, bool done = false) {
    ChatChunk chunk;
    chunk.done = done;
    chunk.content = std::move(content);
    return chunk;
}

class StreamSinkTest : public ::testing::Test {
protected:
    // The finalizer, which gives a message's buffer to std::free, is in place before the post
    // function is stored, so no post of the test comes ahead of it.
    void SetUp() override {
        Mailboxes::set_finalizer([](VorblenPostedMessage m) { std::free(m.ptr); });
        store_post_function(&Mailboxes::post);
    }
    void TearDown() override { stop_posting(); }
};

TEST_F(StreamSinkTest, PostsItemsAtOnceAndOneEndAfterTheLastHolder) {
    const int64_t port = Mailboxes::open_port();
    auto sink = std::make_shared<StreamSink>(port);
    // Three holders share one sink, so its destructor, which posts the end, runs only at the third
    // reset.
    auto producer = sink, forwarder = sink;
    EXPECT_TRUE(sink->add(chunk_of("he")));
    EXPECT_TRUE(producer->add(chunk_of("", true)));
    EXPECT_EQ(Mailboxes::pending(port), 2u) << "each item goes out when added";
    sink.reset();
    producer.reset();
    EXPECT_EQ(Mailboxes::pending(port), 2u) << "no end while someone still holds the sink";
    forwarder.reset();
    ASSERT_EQ(Mailboxes::pending(port), 3u);

    auto first = Mailboxes::wait(port);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->action, 0);
    ResultDecoder chunk(first->payload);
    // The done flag precedes the content on the wire.
    EXPECT_FALSE(chunk.boolean());
    EXPECT_EQ(chunk.text(), "he");
    auto second = Mailboxes::wait(port);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->action, 0);
    auto end = Mailboxes::wait(port);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->action, 2);
    EXPECT_TRUE(end->payload.empty());
}

TEST_F(StreamSinkTest, EncodesNoticesAsItems) {
    const int64_t port = Mailboxes::open_port();
    {
        StreamSink sink(port);
        HostNotice notice;
        notice.kind = HostNoticeKind::chat;
        notice.id = 42;
        notice.device_key = net::Bytes(32, 7);
        notice.body = "{\"m\":1}";
        notice.stream = true;
        EXPECT_TRUE(sink.add(notice));
    }
    auto item = Mailboxes::wait(port);
    ASSERT_TRUE(item);
    ResultDecoder notice(item->payload);
    // The kind travels as an i32, and chat is 2.
    EXPECT_EQ(notice.i32(), 2);
    EXPECT_EQ(notice.i64(), 42);
    EXPECT_EQ(notice.bytes(), net::Bytes(32, 7));
    // Three text fields between the device key and the body were left unset. They still take their
    // place as empty texts, so they must be read before the body.
    for (const char* text : {"", "", ""}) EXPECT_EQ(notice.text(), text);
    EXPECT_EQ(notice.text(), "{\"m\":1}");
    EXPECT_TRUE(notice.boolean());
    EXPECT_TRUE(notice.at_end());
    EXPECT_EQ(Mailboxes::wait(port)->action, 2);
}

TEST_F(StreamSinkTest, ReportsFailedPosts) {
    const int64_t closed = Mailboxes::open_port();
    Mailboxes::close_port(closed);
    {
        StreamSink sink(closed);
        EXPECT_FALSE(sink.add(chunk_of("lost")));
    }  // the end is attempted, fails, and frees its bytes like the item did

    const int64_t port = Mailboxes::open_port();
    StreamSink sink(port);
    // Affects a sink that already exists, because it keeps only its port number and goes through
    // post_message anew for each item.
    stop_posting();
    EXPECT_FALSE(sink.add(ChatChunk{})) << "after the application shut down";
    store_post_function(&Mailboxes::post);
    EXPECT_TRUE(sink.add(ChatChunk{})) << "a post function stored again posts again";
    // Just the last item is there: the refused one was not kept for later, and the sink is still
    // alive, so no end has been posted.
    EXPECT_EQ(Mailboxes::pending(port), 1u);
}

TEST(StreamSinkPort, OnlyTheCanonicalDecimalSpelling) {
    struct Case {
        const char* text;
        // Empty when the parser must throw.
        std::optional<int64_t> port;
    };
    // The refused texts fail at different steps: "+42" and " 42" do not parse at all, "42 " and
    // "4x" leave a character unread, "042" and "-0" parse but print back as "42" and "0", and the
    // last is one above INT64_MAX.
    const Case cases[] = {
        {"0", 0},
        {"42", 42},
        {"9223372036854775807", INT64_MAX},
        {"-5", -5},
        {"", std::nullopt},
        {"+42", std::nullopt},
        {"042", std::nullopt},
        {" 42", std::nullopt},
        {"42 ", std::nullopt},
        {"-0", std::nullopt},
        {"4x", std::nullopt},
        {"9223372036854775808", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.port) {
            EXPECT_EQ(parse_sink_port(c.text), *c.port);
        } else {
            EXPECT_THROW(parse_sink_port(c.text), WireError);
        }
    }
}

}  // namespace
}  // namespace vorblen::ffi
