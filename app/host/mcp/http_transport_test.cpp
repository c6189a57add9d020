/*
 * Checks three things with no network: which addresses the MCP url rule accepts, how the
 * HttpTransport constructor reports a refused address, and how bytes of an event stream become
 * SseEvent values. The parser cases go through the parse() helper, which feeds one input in one of
 * two ways so that both must give the same events. The last test runs the same parsing over an
 * asynchronous stream, including a stream that fails.
 */
#include "app/host/mcp/http_transport.h"

#include <gtest/gtest.h>

#include "tests/support/qt_loop.h"
#include "tests/support/task_failure.h"

namespace vorblen {
namespace {

using test::failureOf;
using test::failureText;
using test::runTask;

TEST(McpUrlProblem, PlainHttpOnlyForThisComputer) {
    struct Case {
        const char* address;
        std::optional<QString> problem;
    };
    const std::optional<QString> http = QStringLiteral("http");
    const std::optional<QString> invalid = QStringLiteral("invalid");
    const Case cases[] = {
        {"https://mcp.example.com/mcp", std::nullopt},
        {"HTTPS://mcp.example.com", std::nullopt},
        {"  http://localhost:8080/mcp  ", std::nullopt},
        {"http://LOCALHOST/x", std::nullopt},
        {"http://127.0.0.1:3001/mcp", std::nullopt},
        {"http://127.200.3.4/", std::nullopt},
        {"http://[::1]:9000/mcp", std::nullopt},
        {"http://example.com/mcp", http},
        {"http://127.0.0.1.example.com/", http},
        {"http://10.0.0.2/", http},
        {"ftp://localhost/", invalid},
        {"localhost:3001", invalid},
        {"not an address", invalid},
        {"http://", invalid},
        {"", invalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(mcpUrlProblem(QString::fromUtf8(c.address)), c.problem);
    }
}

TEST(HttpTransport, RefusesAnAddressTheRuleRefuses) {
    const auto failure = [](const char* address) {
        try {
            HttpTransport transport(QString::fromUtf8(address), {});
        } catch (const McpError& error) {
            return error.text().toStdString();
        }
        return std::string("no error");
    };
    EXPECT_EQ(failure("http://example.com/mcp"), "Plain http is only allowed for this computer (localhost); use https");
    EXPECT_EQ(failure("ftp://localhost/"), "Invalid address: ftp://localhost/");
    // Constructing the transport is enough to pass here: the test never sends anything, so no
    // server has to listen on that port.
    EXPECT_EQ(failure("http://localhost:1/mcp"), "no error");
}

// The parser's events for the input fed whole and fed one byte at a time.
std::vector<SseEvent> parse(const QByteArray& input, bool byteByByte) {
    SseParser parser;
    std::vector<SseEvent> events;
    if (byteByByte) {
        for (qsizetype i = 0; i < input.size(); ++i) {
            for (SseEvent& event : parser.feed(input.sliced(i, 1))) events.push_back(std::move(event));
        }
    } else {
        events = parser.feed(input);
    }
    // The input may stop inside an event, so finish() has to be asked for what is still held back,
    // such as the "tail" of "data: tail".
    if (auto last = parser.finish()) events.push_back(std::move(*last));
    return events;
}

TEST(SseEvents, ReadsEventsInAnyCutOfTheBytes) {
    struct Case {
        const char* name;
        QByteArray input;
        std::vector<SseEvent> events;
    };
    const auto event = [](const char* type, const char* data) {
        return SseEvent{QString::fromUtf8(type), QString::fromUtf8(data)};
    };
    // In the case with every line end, "\r\n" ends a, "\r" ends b, "\n" ends c, and the last
    // "\r\n" is the empty line that closes the event, giving "a\nb\nc". Two empty data lines give
    // "\n", since the values are joined by one line feed.
    const Case cases[] = {
        {"endpoint", "event: endpoint\ndata: /messages?session=1\n\n", {event("endpoint", "/messages?session=1")}},
        {"two data lines", "data: one\ndata:two\n\n", {event("message", "one\ntwo")}},
        {"comment changes nothing", ": keep-alive\ndata: x\n: more\n\n", {event("message", "x")}},
        {"final event without its empty line",
         "data: a\n\ndata: last\n",
         {event("message", "a"), event("message", "last")}},
        {"final line without its line feed", "data: tail", {event("message", "tail")}},
        {"type resets after each event",
         "event: other\ndata: 1\n\ndata: 2\n\n",
         {event("other", "1"), event("message", "2")}},
        {"type without data is dropped with it", "event: lost\n\ndata: 3\n\n", {event("message", "3")}},
        {"line ends of every kind", "data: a\r\ndata: b\rdata: c\n\r\n", {event("message", "a\nb\nc")}},
        {"empty data lines count", "data\ndata:\n\n", {event("message", "\n")}},
        {"one space removed, others kept", "data:  two spaces\n\n", {event("message", " two spaces")}},
        {"id and retry ignored", "id: 7\nretry: 10\ndata: x\n\n", {event("message", "x")}},
        {"no colon: the field is the line", "data\n\n", {event("message", "")}},
        {"characters across pieces", "data: \xc3\xa9\xe2\x82\xac\n\n", {event("message", "é€")}},
        {"malformed bytes replaced", "data: \xff\n\n", {event("message", "\xef\xbf\xbd")}},
    };
    for (const auto& c : cases) {
        // Byte by byte, a "\r\n" pair and a multi-byte character are split across feeds, so a
        // parser that loses state between pieces fails here even if it passes on the whole input.
        for (const bool byteByByte : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (byteByByte ? " byte by byte" : " whole"));
            EXPECT_EQ(parse(c.input, byteByByte), c.events);
        }
    }
}

TEST(SseEvents, AnEventPastTheLimitFails) {
    SseParser parser(16);
    // This line is 10 bytes and gives no event yet, as no empty line has ended it. The next one is
    // 18 bytes by itself and passes the limit of 16.
    EXPECT_EQ(parser.feed("data: 0123\n").size(), 0u);
    const auto failure = test::failureOf([&] { parser.feed("data: 456789abcdef\n"); });
    EXPECT_EQ(failureText(failure), "The response is too large");
}

TEST(SseEvents, StreamsTheEventsOfAByteStream) {
    StreamProducer<QByteArray> bytes;
    auto events = sseEvents(bytes.stream());
    // The first cut falls inside the field name "data". The second event has neither a line feed
    // nor an empty line, so it appears only because the stream closes.
    bytes.add("event: endpoint\nda");
    bytes.add("ta: /x\n\ndata: y");
    bytes.close();
    std::vector<SseEvent> read;
    while (auto event = runTask(events.next())) read.push_back(*event);
    EXPECT_EQ(read, (std::vector<SseEvent>{{QStringLiteral("endpoint"), QStringLiteral("/x")},
                                           {QStringLiteral("message"), QStringLiteral("y")}}));

    StreamProducer<QByteArray> failing;
    auto failed = sseEvents(failing.stream());
    // A failure of the byte stream must reach whoever waits for the next event, rather than look
    // like a normal end.
    failing.fail(SocketError(QStringLiteral("reset")));
    EXPECT_EQ(failureText(failureOf(failed.next())), "SocketException: reset");
}

}  // namespace
}  // namespace vorblen
