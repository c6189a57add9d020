// The built libvorblen_ffi.so as the application meets it: loaded with dlopen, called through
// its exports only, with arguments and results in the test's own codec.
#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/built_library.h"
#include "tests/support/child_process.h"
#include "tests/support/ffi_caller.h"
#include "tests/support/function_ids.h"

namespace vorblen::test {
namespace {

// The tests only ask whether a function is kSync. The other three modes all go through the
// asynchronous dispatcher, and their names record how the work runs.
enum Mode { kSync, kAsync, kPool, kStream };

struct Function {
    int32_t id;
    const char* name;
    Mode mode;
};

// How the application dispatches each function: ids and names are the tests' shared list, which
// IdsFollowTheNamesAndEachDispatcherTakesItsOwn checks against the library.
Mode mode_of(std::string_view name) {
    // Only the exceptions are listed, and a name not found here counts as synchronous. A new
    // asynchronous or stream function must be added, or the tests will call it through the wrong
    // dispatcher.
    static const std::map<std::string_view, Mode> kNotSync = {
        {"DeviceConnection_call", kAsync},
        {"DeviceConnection_chat_stream", kStream},
        {"DeviceConnection_close", kAsync},
        {"DeviceConnection_connect", kAsync},
        {"DeviceConnection_connect_first", kAsync},
        {"HostServer_notices", kStream},
        {"HostServer_shutdown", kAsync},
        {"HostServer_start", kAsync},
        {"dht_lookup", kAsync},
        {"dht_publish", kAsync},
        {"find_host", kAsync},
        {"pair_with_host", kAsync},
        {"password_key", kPool},
        {"portmap_map", kAsync},
        {"portmap_unmap", kAsync},
    };
    const auto it = kNotSync.find(name);
    return it == kNotSync.end() ? kSync : it->second;
}

const std::vector<Function>& table() {
    // Built on first use and never freed, so the reference stays valid until the process ends,
    // whatever the order of static destruction.
    static const auto* functions = [] {
        auto* list = new std::vector<Function>;
        // The name is kept as a bare pointer and later read as a C string, so the names in the
        // shared list have to end in a zero byte.
        for (const auto& f : kFunctionIds) list->push_back(Function{f.id, f.name.data(), mode_of(f.name)});
        return list;
    }();
    return *functions;
}

int32_t id_of(std::string_view name) {
    for (const auto& f : table()) {
        if (f.name == name) return f.id;
    }
    ADD_FAILURE() << "no function " << name;
    return 0;
}

Answer call(const Function& f, net::ByteView args) {
    return f.mode == kSync ? built_library().call_sync(f.id, args) : built_library().call_async(f.id, args);
}

Answer call(std::string_view name, net::ByteView args) {
    // Ids start at 1 and follow the table's order, so id 1 sits at index 0.
    return call(table()[id_of(name) - 1], args);
}

TEST(Exports, ContentHashIsTheTablesBitPattern) {
    EXPECT_EQ(built_library().content_hash(), -1958366659);
    EXPECT_EQ(static_cast<uint32_t>(built_library().content_hash()), 0x8B45B23Du);
}

// Compares two sets of names, one cut from the header's text and one from the library's dynamic
// symbols. Equality works both ways: a declared function that is not exported fails, and so does a
// symbol that should have stayed hidden.
TEST(Exports, ExactlyTheFunctionsOfTheHeader) {
    std::set<std::string> declared;
    std::ifstream header(VORBLEN_FFI_HEADER);
    std::stringstream text;
    text << header.rdbuf();
    const std::string source = text.str();
    // Every exported declaration: a line that starts with the macro, a return type, then the name
    // before "(".
    for (size_t at = source.find("\nVORBLEN_FFI_EXPORT "); at != std::string::npos;
         at = source.find("\nVORBLEN_FFI_EXPORT ", at + 1)) {
        const size_t paren = source.find('(', at);
        size_t start = paren;
        // Walks back from the parenthesis over identifier characters, so "uint8_t* vec_u8_new("
        // yields "vec_u8_new" and the return type needs no parsing.
        while (start > at &&
               (std::isalnum(static_cast<unsigned char>(source[start - 1])) || source[start - 1] == '_')) {
            --start;
        }
        declared.insert(source.substr(start, paren - start));
    }
    // The scan finds only declarations written on one line after the macro at the start of a line.
    // The fixed count shows when a different layout made it miss some.
    EXPECT_EQ(declared.size(), 15u) << "the header's exports were not all found";

    const ProcessResult nm = run_process({"nm", "-D", "--defined-only", VORBLEN_FFI_LIBRARY});
    ASSERT_EQ(nm.exit_code, 0) << nm.err;
    std::set<std::string> exported;
    std::istringstream lines(nm.out);
    for (std::string line; std::getline(lines, line);) {
        // nm prints address, type and name, so the name is what follows the last space.
        const size_t space = line.rfind(' ');
        if (space != std::string::npos) exported.insert(line.substr(space + 1));
    }
    EXPECT_EQ(exported, declared);
}

TEST(Exports, ThreadLocalsLiveInStaticTls) {
    // Dynamic TLS of a dlopened library is what LeakSanitizer mis-sizes and crashes on.
    const ProcessResult dynamic = run_process({"readelf", "-dW", VORBLEN_FFI_LIBRARY});
    ASSERT_EQ(dynamic.exit_code, 0) << dynamic.err;
    // The linker sets this flag when code in the library uses the static TLS model. Without it the
    // thread-locals would be reached through the dynamic one.
    EXPECT_NE(dynamic.out.find("STATIC_TLS"), std::string::npos) << dynamic.out;
}

TEST(Exports, IdsFollowTheNamesAndEachDispatcherTakesItsOwn) {
    std::vector<std::string> names;
    for (const auto& f : table()) names.push_back(f.name);
    ASSERT_EQ(names.size(), 48u);
    // Because an id is a position in the sorted names, adding or renaming a function shifts the
    // ids behind it, and both sides of the interface have to change together.
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << "ids are positions in the byte-wise order";
    for (size_t i = 0; i < table().size(); ++i) EXPECT_EQ(table()[i].id, static_cast<int32_t>(i + 1));

    // One byte is a malformed request for every function; the panic names the function it reached.
    const net::Bytes one_byte = {0xFF};
    for (const auto& f : table()) {
        SCOPED_TRACE(f.name);
        // Action 3 is a panic. Its text begins with the name of the function, which proves that
        // the id reached the right entry even though the arguments could not be decoded.
        const Answer own = call(f, one_byte);
        EXPECT_EQ(own.action, 3);
        EXPECT_EQ(own.text().rfind(std::string(f.name) + ": ", 0), 0u) << own.text();

        // The same id through the other dispatcher must be unknown, not run in the wrong mode.
        // That text carries the id and no name.
        const Answer other =
            f.mode == kSync ? built_library().call_async(f.id, one_byte) : built_library().call_sync(f.id, one_byte);
        EXPECT_EQ(other.action, 3);
        EXPECT_EQ(other.text(), "unknown function id " + std::to_string(f.id));
    }
}

TEST(Exports, IdsOutsideTheTableAreAnsweredNotLost) {
    // 49 is the first id after the 48 functions. The two extremes would expose an index worked out
    // with overflow or without a check on the sign.
    for (int32_t id : {0, -1, 49, INT32_MAX, INT32_MIN}) {
        SCOPED_TRACE(id);
        const std::string text = "unknown function id " + std::to_string(id);
        const Answer sync = built_library().call_sync(id, ArgEncoder().u32(7));
        EXPECT_EQ(sync.action, 3);
        EXPECT_EQ(sync.text(), text);
        const Answer async = built_library().call_async(id, ArgEncoder().u32(7));
        EXPECT_EQ(async.action, 3);
        EXPECT_EQ(async.text(), text);
    }
}

TEST(Exports, MalformedRequestsPanicWithoutRunningTheFunction) {
    const net::Bytes key(32, 0x42);
    struct Case {
        const char* name;
        const char* function;
        ArgEncoder message;
        const char* panic;  // the whole text after "<function>: ", or its start when it ends in '*'
    };
    std::vector<Case> cases;
    const auto add = [&](const char* name, const char* function, ArgEncoder message, const char* panic) {
        cases.push_back({name, function, std::move(message), panic});
    };
    // The count announces 10 bytes and only 3 follow.
    add("past the end", "seal_file", std::move(ArgEncoder().i32(10).raw(net::Bytes(3, 0))),
        "failed to fill whole buffer");
    add("empty request", "open_file", ArgEncoder(), "failed to fill whole buffer");
    add("extra byte, no arguments", "new_storage_key", std::move(ArgEncoder().u8(0)),
        "1 bytes left after the last argument");
    add("extra byte after the arguments", "is_sealed_file", std::move(ArgEncoder().bytes({}).u8(0)),
        "1 bytes left after the last argument");
    add("negative count", "open_file", std::move(ArgEncoder().i32(-1)), "negative length -1");
    // C3 opens a two-byte UTF-8 sequence, but 28 is not a continuation byte. The star limits the
    // comparison to the start of the text, since the rest describes the error in more detail.
    add("bad utf-8", "seal_file", std::move(ArgEncoder().bytes(key).text("\xC3\x28").bytes({})), "invalid utf-8*");
    add("candidate kind 3", "remote_seal",
        std::move(ArgEncoder().bytes(key).i32(1).i32(3).text("[2001:db8::1]:1").i64(0).i64(0)),
        "Invalid variant for RemoteCandidateKind 3");
    // The count must be checked against the bytes that are left before it is used, or this request
    // would ask for 2 GiB. The row after it does the same for a list.
    add("byte count 2^31-1 with 4 bytes left", "derive_key", std::move(ArgEncoder().i32(INT32_MAX).u32(0)),
        "failed to fill whole buffer");
    add("list count 2^31-1 with 4 bytes left", "HostServer_set_allowed",
        std::move(ArgEncoder().u64(1).i32(INT32_MAX).u32(0)), "failed to fill whole buffer");
    // The request itself is well formed here. Decoding succeeds, and the panic comes from the
    // handle lookup.
    add("unknown connection", "DeviceConnection_address", std::move(ArgEncoder().u64(77)),
        "unknown DeviceConnection handle 77");
    add("unknown server", "HostServer_port", std::move(ArgEncoder().u64(5)), "unknown HostServer handle 5");
    // Asynchronous ids: the panic arrives on the reply port; no task starts.
    add("async, truncated", "password_key", std::move(ArgEncoder().text("pw").i32(16)), "failed to fill whole buffer");
    add("async, extra byte", "dht_publish", std::move(ArgEncoder().bytes(key).i64(1).bytes({}).bytes({}).u8(1)),
        "1 bytes left after the last argument");
    add("async, list count 2^31-1 with 4 bytes left", "DeviceConnection_connect_first",
        std::move(ArgEncoder().bytes({}).i32(INT32_MAX).u32(0)), "failed to fill whole buffer");
    add("async, unknown server", "HostServer_shutdown", std::move(ArgEncoder().u64(9)), "unknown HostServer handle 9");
    add("async, negative count", "find_host", std::move(ArgEncoder().i32(-7)), "negative length -7");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Answer answer = call(c.function, c.message);
        EXPECT_EQ(answer.action, 3);
        const std::string expected = std::string(c.function) + ": " + c.panic;
        // Drops the star and asks for a match at position 0. Texts without a star have to match
        // completely.
        if (expected.back() == '*') {
            EXPECT_EQ(answer.text().rfind(expected.substr(0, expected.size() - 1), 0), 0u) << answer.text();
        } else {
            EXPECT_EQ(answer.text(), expected);
        }
    }
}

// Two messages are expected from each call: the panic on the reply port and an end on the sink's
// port. Without the end, a listener on the stream would wait forever.
TEST(Exports, AStreamCallThatFailsAfterItsSinkEndsTheStream) {
    struct Case {
        const char* name;
        const char* function;
        // The message is built inside the loop because it contains the sink's port number, which
        // exists only once the port is open.
        std::function<ArgEncoder(int64_t sink)> message;
        const char* panic;
    };
    const Case cases[] = {
        {"chat stream, extra byte", "DeviceConnection_chat_stream",
         [](int64_t sink) {
             // Handle 1 was not created here either, yet the text is about the extra byte, so the
             // whole request is checked before the handle is looked up.
             return std::move(ArgEncoder().u64(1).text("{}").boolean(true).text(std::to_string(sink)).u8(0));
         },
         "1 bytes left after the last argument"},
        {"chat stream, unknown connection", "DeviceConnection_chat_stream",
         [](int64_t sink) {
             return std::move(ArgEncoder().u64(3).text("{}").boolean(false).text(std::to_string(sink)));
         },
         "unknown DeviceConnection handle 3"},
        {"notices, extra byte", "HostServer_notices",
         [](int64_t sink) { return std::move(ArgEncoder().u64(1).text(std::to_string(sink)).u8(9)); },
         "1 bytes left after the last argument"},
        {"notices, unknown server", "HostServer_notices",
         [](int64_t sink) { return std::move(ArgEncoder().u64(8).text(std::to_string(sink))); },
         "unknown HostServer handle 8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t sink = Mailboxes::open_port();
        const Answer answer = call(c.function, c.message(sink));
        EXPECT_EQ(answer.action, 3);
        EXPECT_EQ(answer.text(), std::string(c.function) + ": " + c.panic);
        const auto end = Mailboxes::wait(sink);
        ASSERT_TRUE(end);
        // Action 2 with an empty payload is the end of a stream. The pending count below makes
        // sure it was sent exactly once.
        EXPECT_EQ(end->action, 2);
        EXPECT_TRUE(end->payload.empty());
        EXPECT_EQ(Mailboxes::pending(sink), 0u);
    }
    // A sink text that is no port number makes no sink, so nothing can end.
    const Answer bad_port = call("HostServer_notices", ArgEncoder().u64(1).text("port 5"));
    EXPECT_EQ(bad_port.action, 3);
    EXPECT_EQ(bad_port.text(), "HostServer_notices: sink port is not a decimal number");
}

TEST(Exports, RetainAndReleaseOfUnknownIdsDoNothing) {
    // Covers zero, small and large ids and the highest possible value. The second release checks
    // that repeating it on an unknown id has no effect either.
    for (uintptr_t id : {uintptr_t{0}, uintptr_t{1}, uintptr_t{123456}, ~uintptr_t{0}}) {
        built_library().retain_device_connection(id);
        built_library().release_device_connection(id);
        built_library().release_device_connection(id);
        built_library().retain_host_server(id);
        built_library().release_host_server(id);
    }
    // Still unknown: a retain of an unknown id made no entry.
    const Answer answer = call("DeviceConnection_is_closed", ArgEncoder().u64(123456));
    EXPECT_EQ(answer.text(), "DeviceConnection_is_closed: unknown DeviceConnection handle 123456");
}

TEST(Exports, APostThatFailsLeavesTheMessageToTheLibrary) {
    // The library frees what a closed port refuses; the sanitizers check that nothing leaks and
    // nothing is freed twice.
    const int64_t closed = Mailboxes::open_port();
    Mailboxes::close_port(closed);
    // One byte is a malformed request, so the panic is posted during the call and no pool task is
    // left running after the test.
    built_library().dispatch_async(id_of("password_key"), closed, ArgEncoder().u8(1));  // answered before it returns
    built_library().dispatch_async(0, closed, {});
    const int64_t sink = Mailboxes::open_port();
    Mailboxes::close_port(sink);
    // Both ports are closed, so the end of the stream and the panic are each refused and both
    // messages have to be freed by the library.
    built_library().dispatch_async(id_of("HostServer_notices"), closed, ArgEncoder().u64(1).text(std::to_string(sink)));
    EXPECT_EQ(Mailboxes::pending(closed), 0u);
    EXPECT_EQ(Mailboxes::pending(sink), 0u);
}

TEST(Exports, TheShutdownCallbackTurnsPostingOff) {
    const int64_t port = Mailboxes::open_port();
    built_library().shutdown_callback()(nullptr);
    // Id 0 is unknown and would be answered at once, so an empty port right after the call proves
    // that nothing was posted.
    built_library().dispatch_async(0, port, {});  // posts, if at all, before it returns
    EXPECT_EQ(Mailboxes::pending(port), 0u);
    // Posting is shared by the whole process. Without this line the tests that run later in it
    // would wait for answers that never arrive.
    built_library().store_post_object(&Mailboxes::post);  // a new application runtime binds again
    built_library().dispatch_async(0, port, {});
    const auto answer = Mailboxes::wait(port);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->text(), "unknown function id 0");
}

}  // namespace
}  // namespace vorblen::test
