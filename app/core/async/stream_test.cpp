/*
 * Drives one producer and its stream through the main loop and checks what a reader sees: the
 * items in order, then a single error or the end. Reads run as coroutines that write into locals
 * of the test through pointers, so the tests spin the loop until the `finished` or `done` flag is
 * set before they look at the result. The producer's side is checked through what add(), fail()
 * and close() return, and through its cancel, pause and resume callbacks.
 */
#include "app/core/async/stream.h"

#include <vector>

#include <gtest/gtest.h>

#include "tests/support/qt_loop.h"
#include "tests/support/qt_print.h"

namespace vorblen {
namespace {

using test::runTask;
using test::spinFor;
using test::spinUntil;
using namespace std::chrono_literals;

// Reads to the end; an error is kept as its text.
struct Reading {
    std::vector<int> items;
    QString error;
    // Set last, after an end and after an AppError alike; `error` tells the two apart.
    bool finished = false;
};

// An empty optional from next() means the end and leaves the loop. The coroutine keeps both
// pointers across its waits, so their targets must live until `finished` is set.
QCoro::Task<> readAll(Stream<int>* stream, Reading* reading) {
    try {
        while (auto item = co_await stream->next()) {
            reading->items.push_back(*item);
        }
    } catch (const AppError& error) {
        reading->error = error.text();
    }
    reading->finished = true;
}

// `done` is needed beside `item`, because an empty item is a valid answer: the stream has ended.
QCoro::Task<> readOne(Stream<int>* stream, std::optional<int>* item, bool* done) {
    *item = co_await stream->next();
    *done = true;
}

TEST(Stream, ItemsBeforeListeningWaitInOrder) {
    StreamProducer<int> producer;
    Stream<int> stream = producer.stream();
    for (int i = 1; i <= 3; ++i) {
        EXPECT_TRUE(producer.add(i));
    }
    Reading reading;
    auto reader = readAll(&stream, &reading);
    EXPECT_TRUE(producer.add(4));  // arrives while the reader waits
    producer.close();
    ASSERT_TRUE(spinUntil([&] { return reading.finished; }));
    EXPECT_EQ(reading.items, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_TRUE(reading.error.isEmpty());
    EXPECT_EQ(runTask(stream.next()), std::nullopt);  // the end stays the end
}

TEST(Stream, AddNeverResumesTheReaderInline) {
    StreamProducer<int> producer;
    Stream<int> stream = producer.stream();
    std::optional<int> item;
    bool done = false;
    auto reader = readOne(&stream, &item, &done);
    // The read is already waiting at this point. add() may only arrange for it to go on, so `done`
    // stays false until the loop turns.
    producer.add(5);
    EXPECT_FALSE(done) << "the reader ran inside add()";
    ASSERT_TRUE(spinUntil([&] { return done; }));
    EXPECT_EQ(item, 5);
}

TEST(Stream, AnErrorEndsTheStreamOnceAfterTheItemsBeforeIt) {
    StreamProducer<int> producer;
    Stream<int> stream = producer.stream();
    producer.add(1);
    // Failing closes the producer at once, although item 1 is still unread. From here add(),
    // fail() and close() all return false, and "bad chunk" stays the error that is delivered.
    EXPECT_TRUE(producer.fail(FormatError(QStringLiteral("bad chunk"))));
    EXPECT_FALSE(producer.isOpen());
    EXPECT_FALSE(producer.add(2));
    EXPECT_FALSE(producer.fail(RangeError(QStringLiteral("again"))));
    EXPECT_FALSE(producer.close());

    EXPECT_EQ(runTask(stream.next()), 1);
    try {
        runTask(stream.next());
        ADD_FAILURE() << "the error was not delivered";
    } catch (const FormatError& error) {
        EXPECT_EQ(error.text(), QStringLiteral("FormatException: bad chunk"));
    }
    // The error is used up by the read that threw it; later reads get the plain end.
    EXPECT_EQ(runTask(stream.next()), std::nullopt);
    EXPECT_EQ(runTask(stream.next()), std::nullopt);
}

TEST(Stream, CancelStopsDeliveryAndTellsTheProducerOnce) {
    StreamProducer<int> producer;
    Stream<int> stream = producer.stream();
    int cancels = 0;
    producer.setOnCancel([&] { ++cancels; });
    producer.add(1);
    producer.add(2);
    EXPECT_EQ(runTask(stream.next()), 1);

    // Starts at -1, so an empty item afterwards proves that the read wrote it.
    std::optional<int> item{-1};
    bool done = false;
    stream.cancel();  // item 2 is dropped
    auto reader = readOne(&stream, &item, &done);
    ASSERT_TRUE(spinUntil([&] { return done; }));
    EXPECT_EQ(item, std::nullopt);
    EXPECT_EQ(cancels, 1);
    EXPECT_FALSE(producer.isOpen());
    EXPECT_FALSE(producer.add(3));
    // A repeated cancel must not reach the callback again: the count stays at 1.
    stream.cancel();
    EXPECT_EQ(cancels, 1);
}

TEST(Stream, CancelEndsAPendingRead) {
    StreamProducer<int> producer;
    Stream<int> stream = producer.stream();
    std::optional<int> item{-1};
    bool done = false;
    auto reader = readOne(&stream, &item, &done);
    // The read started before the cancel and has no item to wait for any more, so it must complete
    // with the end instead of hanging.
    stream.cancel();
    ASSERT_TRUE(spinUntil([&] { return done; }));
    EXPECT_EQ(item, std::nullopt);
}

TEST(Stream, DroppingTheListenerCancelsAnOpenStreamOnly) {
    struct Case {
        const char* name;
        bool closedFirst;
        int cancels;
    };
    // Both cases leave item 1 unread; what decides is whether the producer had closed. Dropping an
    // open stream gives 1 cancel, dropping a closed one gives 0.
    const Case cases[] = {{"open", false, 1}, {"already closed", true, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StreamProducer<int> producer;
        int cancels = 0;
        producer.setOnCancel([&] { ++cancels; });
        {
            // Its destructor at the end of this block is the step under test, so the counts are
            // read only after the block.
            Stream<int> stream = producer.stream();
            producer.add(1);
            if (c.closedFirst) producer.close();
        }
        EXPECT_EQ(cancels, c.cancels);
        EXPECT_FALSE(producer.isOpen());
    }
}

TEST(Stream, PauseHoldsDeliveryUntilResume) {
    StreamProducer<int> producer;
    Stream<int> stream = producer.stream();
    QStringList calls;
    producer.setOnPause([&] { calls << QStringLiteral("pause"); });
    producer.setOnResume([&] { calls << QStringLiteral("resume"); });

    stream.pause();
    EXPECT_TRUE(producer.isPaused());
    EXPECT_TRUE(producer.add(1));  // still taken in while paused
    Reading reading;
    auto reader = readAll(&stream, &reading);
    // Nothing is expected to happen, so there is no condition to spin for; a fixed wait gives a
    // wrong delivery time to show.
    spinFor(50ms);
    EXPECT_TRUE(reading.items.empty()) << "delivered while paused";
    stream.resume();
    ASSERT_TRUE(spinUntil([&] { return reading.items.size() == 1; }));
    EXPECT_EQ(calls, (QStringList{"pause", "resume"}));

    // The reader has item 1 and is waiting in next() again, so this pause meets a read that is
    // already pending.
    stream.pause();
    producer.close();  // the end waits for resume like an item
    spinFor(50ms);
    EXPECT_FALSE(reading.finished) << "ended while paused";
    stream.resume();
    ASSERT_TRUE(spinUntil([&] { return reading.finished; }));
    EXPECT_EQ(reading.items, (std::vector<int>{1}));
    EXPECT_EQ(calls, (QStringList{"pause", "resume", "pause"}));  // an ended stream calls nothing back
}

TEST(Stream, ADroppedProducerFailsTheStream) {
    // An optional, so the stream can be made inside the block and outlive its producers.
    std::optional<Stream<int>> stream;
    {
        StreamProducer<int> producer;
        StreamProducer<int> copy = producer;
        stream.emplace(producer.stream());
        // Added through the copy but read from the stream of the original: copies feed the same
        // stream. Both go at the end of the block without close(), so the reader gets item 1 and
        // then the error.
        copy.add(1);
    }
    Reading reading;
    auto reader = readAll(&*stream, &reading);
    ASSERT_TRUE(spinUntil([&] { return reading.finished; }));
    EXPECT_EQ(reading.items, (std::vector<int>{1}));
    EXPECT_TRUE(reading.error.startsWith(QStringLiteral("Bad state: "))) << reading.error.toStdString();
}

TEST(Stream, HasOneListenerAndOneReadAtATime) {
    StreamProducer<int> producer;
    Stream<int> stream = producer.stream();
    EXPECT_THROW(producer.stream(), StateError);

    std::optional<int> item;
    bool done = false;
    auto reader = readOne(&stream, &item, &done);
    // The first read is still pending, so a second one is refused with StateError; the first must
    // go on and receive the 9 below.
    EXPECT_THROW(runTask(stream.next()), StateError);
    producer.add(9);
    ASSERT_TRUE(spinUntil([&] { return done; }));
    EXPECT_EQ(item, 9);  // the refused read took nothing
}

}  // namespace
}  // namespace vorblen
