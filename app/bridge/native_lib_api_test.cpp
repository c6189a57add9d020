// The typed client of the function table: against the real library where its answers matter, and
// against the recording stand-in where the test must see the buffers, references and releases,
// or feed answers the real library never gives. Each case runs in a process of its own (ctest),
// so each initialises the process-wide binding once.
#include "app/bridge/native_lib_api.h"

#include <QCoreApplication>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "app/bridge/native_exception.h"
#include "app/bridge/native_handles.h"
#include "app/bridge/native_lib.h"
#include "app/bridge/net.h"
#include "app/bridge/reply_ports.h"
#include "app/bridge/storage.h"
#include "app/bridge/wire_reader.h"
#include "app/bridge/wire_writer.h"
#include "app/core/errors.h"
#include "tests/support/qt_loop.h"
#include "tests/support/real_native_lib.h"
#include "tests/support/recording_ffi.h"
#include "tests/support/task_failure.h"
#include "tests/support/unhandled_error_capture.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;
using test::RecordingLibrary;

// The recording object is built before init and never destroyed, so the returned reference stays
// valid to the end of the process, even for a handle released late. Both it and the binding open
// the library at the same path, which is how the calls the binding makes show up in it. A second
// call in one process would reuse the object but run init again.
const RecordingLibrary& initRecording() {
    static const auto* recording = new RecordingLibrary(VORBLEN_RECORDING_FFI);
    test::runTask(NativeLib::instance().init(NativeLibOptions{QString::fromUtf8(VORBLEN_RECORDING_FFI), nullptr}));
    return *recording;
}

// A result message: the action byte and its payload.
std::string answer(uint8_t action, const std::string& payload = {}) {
    // The payload follows the action with nothing between them: answer(0) is one byte, and
    // answer(0, textPayload("x")) is the action byte, a 4-byte length and one character, six bytes
    // in all.
    return std::string(1, static_cast<char>(action)) + payload;
}

// Text travels as a 4-byte little-endian length and then its bytes, so "x" becomes 01 00 00 00 78.
// The error and panic answers below carry their message in this form.
std::string textPayload(std::string_view text) {
    WireWriter out;
    out.text(text);
    return out.takeMessage();
}

// Bytes and text share one layout on the wire, a 4-byte length and the raw content, so the text
// encoder serves for both. The separate name shows which kind the called function decodes.
std::string bytesPayload(std::string_view bytes) {
    return textPayload(bytes);
}

// A handle in an answer is its 8-byte id followed by a 4-byte size, 12 bytes together. The id
// chosen here is the number that later appears in the recorded retain and release calls.
std::string handlePayload(uint64_t id, int32_t size) {
    WireWriter out;
    out.u64(id).i32(size);
    return out.takeMessage();
}

// Turns tasks of different result types into one type, so that a single table can hold them. The
// inner task has already been started by the caller. Its failure passes through the co_await, and
// its value is destroyed at the end of that statement, which gives back a handle that came with
// the answer.
template <typename T>
QCoro::Task<> ignoreValue(QCoro::Task<T> task) {
    co_await std::move(task);
}

// The counterpart of ignoreValue for synchronous calls: the work is done before this is called,
// and the table still gets a task it can run like the others.
QCoro::Task<> finished() {
    co_return;
}

// The reply port of the last asynchronous call the recording library saw, or 0.
int64_t lastReplyPort(const RecordingLibrary& recording) {
    // The search goes backwards because ports of earlier calls stay in the record. The port is the
    // text between the two commas: "dispatch_async(5,12,57)" gives 12. It must be read before
    // another asynchronous call is started, or the answer would be posted to the wrong task.
    const auto calls = recording.calls();
    for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        if (it->rfind("dispatch_async(", 0) != 0) continue;
        const size_t first = it->find(',');
        const size_t second = it->find(',', first + 1);
        return std::stoll(it->substr(first + 1, second - first - 1));
    }
    return 0;
}

// The calls from the first "vec_u8_new" on, which is where one entry point's work begins.
std::vector<std::string> callsFrom(const RecordingLibrary& recording, size_t start) {
    // start is the number of calls recorded before the entry point ran, so the slice holds just
    // what that entry point added. It must not exceed the present count, or the iterator would
    // pass the end.
    const auto calls = recording.calls();
    return std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(start), calls.end());
}

// Computes the expected key with OpenSSL and not with the native library, so the comparison checks
// the algorithm and not only that the answer is stable.
std::string pbkdf2Sha256(const std::string& password, const std::string& salt, int iterations) {
    std::string key(32, '\0');
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                      reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), iterations,
                      EVP_sha256(), 32, reinterpret_cast<unsigned char*>(key.data()));
    return key;
}

// ---------------------------------------------------------------------------------------------
// Storage, through the real library.

TEST(NativeLibApi, StorageCallsSealOpenAndDeriveThroughTheRealLibrary) {
    test::initRealNativeLib();
    const std::string key = newStorageKey();
    ASSERT_EQ(key.size(), 32u);
    EXPECT_NE(newStorageKey(), key);

    // The sealed form must be recognised by its content alone, with no key given. Data that is not
    // sealed yields false and version 0 and does not throw, so a caller can tell the two apart
    // before it tries to open anything.
    const std::string sealed = sealFile({.key = key, .label = "settings", .plain = "hello"});
    EXPECT_TRUE(isSealedFile(sealed));
    EXPECT_EQ(sealedFileVersion(sealed), 2u);
    EXPECT_FALSE(isSealedFile("{\"plain\":true}"));
    EXPECT_EQ(sealedFileVersion("{\"plain\":true}"), 0u);
    EXPECT_EQ(openFile({.key = key, .label = "settings", .sealed = sealed}), "hello");

    // The same secret, salt and label must give the same key each time, while a different label
    // alone must give another one. That is what lets one stored secret serve several purposes.
    const std::string salt(16, '\x11');
    const std::string derived = deriveKey({.secret = key, .salt = salt, .label = "security"});
    EXPECT_EQ(derived.size(), 32u);
    EXPECT_EQ(deriveKey({.secret = key, .salt = salt, .label = "security"}), derived);
    EXPECT_NE(deriveKey({.secret = key, .salt = salt, .label = "password-index"}), derived);

    // Only the password function of this test is asynchronous, hence runTask. A change of hash,
    // iteration count or output length on the native side would make the two keys differ here,
    // even if the result still looked like a key.
    const std::string password = "correct horse";
    EXPECT_EQ(test::runTask(passwordKey({.password = password, .salt = salt, .iterations = 1000})),
              pbkdf2Sha256(password, salt, 1000));
}

TEST(NativeLibApi, OpeningWithAWrongKeyOrLabelRaisesExactlyTheNativeText) {
    test::initRealNativeLib();
    const std::string key = newStorageKey();
    const std::string sealed = sealFile({.key = key, .label = "conversation/a", .plain = "secret"});
    const std::string otherKey = newStorageKey();
    struct Case {
        const char* name;
        OpenFileArgs args;
    };
    // Each row changes one input and leaves the rest as sealed. Both expect the same text, so the
    // error does not tell a caller whether the key or the label was wrong.
    const Case cases[] = {
        {"wrong key", {.key = otherKey, .label = "conversation/a", .sealed = sealed}},
        {"wrong label", {.key = key, .label = "conversation/b", .sealed = sealed}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            openFile(c.args);
            // Reached only if the call returns normally; without it a successful open would let
            // the test pass with nothing checked.
            ADD_FAILURE() << "opened";
        } catch (const NativeException& error) {
            // message() is the native text alone, while text() and errorText() wrap it in the
            // exception's name. Code that matches on native texts has to compare with the first
            // form.
            EXPECT_EQ(error.message(), QStringLiteral("open:"));
            EXPECT_EQ(error.text(), QStringLiteral("NativeException(open:)"));
            EXPECT_EQ(errorText(error), QStringLiteral("NativeException(open:)"));
        }
    }
}

// The library's argument texts come back as it wrote them; nothing is sent for a bad argument.
TEST(NativeLibApi, ArgumentFailuresKeepTheLibrarysTexts) {
    test::initRealNativeLib();
    // The identity is a real one and hostKey has the full 32 bytes, so a row fails because of the
    // argument it spoils and not because of these shared values.
    const IdentityKeys device = generateIdentity();
    const std::string hostKey(32, '\x42');
    const std::string shortTicket(16, '\x07');
    const std::vector<std::string> allowed = {std::string(33, '\x01')};
    struct Case {
        const char* name;
        std::function<QCoro::Task<>()> run;
        std::string text;
    };
    const Case cases[] = {
        {"a 16-byte ticket",
         [&] {
             return ignoreValue(DeviceConnection::connect(
                 {.identity = device.secret, .address = "127.0.0.1:1", .hostKey = hostKey, .ticket = shortTicket}));
         },
         "NativeException(remote:ticket)"},
        {"a host name with spaces, reported as given",
         [&] {
             return ignoreValue(DeviceConnection::connect(
                 {.identity = device.secret, .address = " myhost:18251 ", .hostKey = hostKey}));
         },
         "NativeException(address: myhost:18251 )"},
        {"an unreadable identity before a short key",
         [&] {
             // Two arguments are wrong here: the identity cannot be read and the host key has 31
             // bytes. The expected text has nothing after "key:", unlike the 33-byte row below,
             // which shows that the identity is checked first.
             return ignoreValue(DeviceConnection::connect(
                 {.identity = "not a key", .address = "127.0.0.1:1", .hostKey = std::string_view(hostKey).substr(1)}));
         },
         "NativeException(key:)"},
        {"no candidate parses",
         [&] {
             // This vector dies when the lambda returns, before the task is awaited. It works
             // because the arguments are encoded during the call itself; reading them later,
             // inside the task, would leave dangling views.
             const std::vector<std::string> addresses = {"x", "y:1"};
             return ignoreValue(DeviceConnection::connectFirst(
                 {.identity = device.secret, .addresses = addresses, .hostKey = hostKey, .ticket = hostKey}));
         },
         "NativeException(connect:no address to try)"},
        {"a bind without a port",
         [&] { return ignoreValue(HostServer::start({.identity = device.secret, .bind = "127.0.0.1"})); },
         "NativeException(address:127.0.0.1)"},
        {"an allowed key of 33 bytes",
         [&] {
             // The bind address is valid, with port 0, so the only thing left to refuse is the
             // 33-byte entry in the allowed list.
             return ignoreValue(
                 HostServer::start({.identity = device.secret, .bind = "127.0.0.1:0", .allowed = allowed}));
         },
         "NativeException(key:public key must be 32 bytes)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The call is made and awaited inside the same lambda, so the failure is caught whether it
        // leaves the call or the task.
        EXPECT_EQ(test::failureText([&] { test::runTask(c.run()); }), c.text);
    }
    // These two functions are synchronous and throw straight from the call, so they stand outside
    // the table of tasks. A short master gives the same text as the short ticket in the first row.
    EXPECT_EQ(
        test::failureText([&] { remoteTicket({.master = shortTicket, .hostKey = hostKey, .deviceKey = hostKey}); }),
        "NativeException(remote:ticket)")
        << "a master of 16 bytes";
    EXPECT_EQ(test::failureText([&] { addressScope("host.example"); }), "NativeException(remote:address)");
}

// ---------------------------------------------------------------------------------------------
// Buffers, references and answers, through the recording library.

TEST(NativeLibApi, BeforeInitEveryEntryPointFailsWithTheStateErrorAndAllocatesNothing) {
    const RecordingLibrary recording(VORBLEN_RECORDING_FFI);
    // A content hash of 0 makes init refuse the library after loading it. The bridge is then
    // uninitialised while the recorder still watches a loaded library, so an entry point that
    // allocated or called something would leave a trace.
    recording.setContentHash(0);
    try {
        test::runTask(NativeLib::instance().init(NativeLibOptions{QString::fromUtf8(VORBLEN_RECORDING_FFI), nullptr}));
    } catch (const StateError&) {
    }
    const std::string key(32, 'k');
    const std::vector<std::string> none;
    const RemoteSealed record;
    // The asynchronous entries are called and their tasks dropped without being awaited. The
    // StateError therefore has to leave the call itself; one stored in the returned task would go
    // unseen here and fail the comparison.
    const std::vector<std::function<void()>> entries = {
        [&] { sealFile({.key = key, .label = "l", .plain = "p"}); },
        [&] { openFile({.key = key, .label = "l", .sealed = "s"}); },
        [&] { isSealedFile("x"); },
        [&] { sealedFileVersion("x"); },
        [&] { deriveKey({.secret = key, .salt = key, .label = "l"}); },
        [&] { newStorageKey(); },
        [&] { (void)passwordKey({.password = "p", .salt = key, .iterations = 1}); },
        [&] { generateIdentity(); },
        [&] { identityPublicKey(key); },
        [&] { normalizePairingCode("amber falcon"); },
        [&] { (void)pairWithHost({.identity = key, .address = "a", .code = "c", .deviceName = "d"}); },
        [&] { (void)findHost({.hostKey = key, .lastAddress = "a", .discoveryPort = 1}); },
        [&] { (void)DeviceConnection::connect({.identity = key, .address = "a", .hostKey = key}); },
        [&] {
            (void)DeviceConnection::connectFirst({.identity = key, .addresses = none, .hostKey = key, .ticket = key});
        },
        [&] { (void)HostServer::start({.identity = key, .bind = "a"}); },
        [&] { remoteNewMaster(); },
        [&] { remoteTicket({.master = key, .hostKey = key, .deviceKey = key}); },
        [&] { remoteLookupKeys(key, 1); },
        [&] { remoteOpen({.ticket = key, .record = record, .now = 1}); },
        [&] { remoteSeal({.ticket = key, .candidates = {}, .expiry = 2, .sequence = 1}); },
        [&] { addressScope("a"); },
        [&] { (void)dhtLookup(key); },
        [&] { (void)dhtPublish(record); },
        [&] { dhtStop(); },
        [&] { (void)portmapMap({.port = 1, .lifetimeSecs = 60}); },
        [&] { (void)portmapUnmap(1); },
    };
    for (size_t i = 0; i < entries.size(); ++i) {
        // The entries have no names, so a failure is identified by its position counted from 0: 3
        // is sealedFileVersion.
        SCOPED_TRACE(i);
        EXPECT_EQ(test::failureText(entries[i]),
                  "Bad state: The native bridge is not initialized: await NativeLib::init() first");
    }
    // The single recorded call comes from the refused init. None of the entries may add to it,
    // neither a buffer, nor a reference, nor a dispatch.
    EXPECT_EQ(recording.calls(), std::vector<std::string>{"content_hash"});
}

// Each row starts one call, then compares the recorded steps and the argument bytes with what the
// table's order demands. The total lengths are written out as numbers, so they also check the
// field widths and do not depend on the writer that builds the expected bytes.
TEST(NativeLibApi, ArgumentsAreEncodedInTableOrderIntoABufferThatDoubles) {
    const RecordingLibrary& recording = initRecording();
    NativeLibWire& wire = NativeLib::instance().wire();
    // The two handles are built directly from an id and a size, with no answer involved. Their
    // ids, 7 and 3, are the first 8 bytes of the arguments in rows whose method has a receiver.
    HostServerImpl server(WireHandle{7, 104}, wire.releaseHostServer());
    DeviceConnectionImpl connection(WireHandle{3, 96}, wire.releaseDeviceConnection());
    const std::string key(32, '\x42');
    const std::string ticket(32, '\x07');
    const std::vector<std::string> addresses = {"x", "127.0.0.1:18251"};
    const std::vector<std::string> allowed = {std::string(32, '\x01'), std::string(32, '\x02')};
    const std::vector<RemoteCandidate> candidates = {{RemoteCandidateKind::mappedIpv4, "203.0.113.5:18251"}};
    const RemoteSealed record{std::string(32, 'p'), 1700000000, "sealed", std::string(64, 's')};
    // Builds the expected bytes with the same writer type the client uses. A swapped or missing
    // field shows up as a difference in the bytes.
    const auto writer = [](const std::function<void(WireWriter&)>& write) {
        WireWriter out;
        write(out);
        return out.takeMessage();
    };
    WireWriter sealedAnswer;
    sealedAnswer.remoteSealed(record);

    struct Case {
        const char* name;
        std::function<QCoro::Task<>()> run;  // starts the call
        std::string syncAnswer;              // for a synchronous call
        std::string dispatch;                // the dispatch line
        std::string arguments;
        // Left empty in synchronous rows, which finish during run() and have no port to post to.
        std::string asyncAnswer = {};  // posted to finish an asynchronous call
    };
    const Case cases[] = {
        {"HostServer.reply with a two-byte body takes 24 bytes",
         [&] {
             // Receiver 8, request id 8, status 2, body length 4 and body 2 make the 24 bytes.
             server.reply({.id = 42, .status = 200, .body = "{}"});
             return finished();
         },
         answer(0), "dispatch_sync(20,24)", writer([](WireWriter& out) { out.u64(7).i64(42).u16(200).text("{}"); })},
        {"HostServer.partial: request id, content, reasoning",
         [&] {
             // Receiver 8, request id 8, and two texts of 4 + 3 bytes make 30.
             server.partial({.id = 5, .content = "Hel", .reasoning = "hmm"});
             return finished();
         },
         answer(0), "dispatch_sync(16,30)", writer([](WireWriter& out) { out.u64(7).i64(5).text("Hel").text("hmm"); })},
        {"HostServer.queued: request id, position",
         [&] {
             server.queued({.id = 5, .position = 2});
             return finished();
         },
         answer(0), "dispatch_sync(19,20)", writer([](WireWriter& out) { out.u64(7).i64(5).u32(2); })},
        {"connect without a ticket writes the absent flag and nothing after it",
         [&] {
             // The identity takes 4 + 2 bytes, the address 4 + 10, the key 4 + 32 and the absent
             // flag 1, which makes 57. An absent optional costs its flag and no placeholder.
             return ignoreValue(DeviceConnection::connect({.identity = "id", .address = "10.0.0.1:1", .hostKey = key}));
         },
         {},
         "dispatch_async(5,PORT,57)",
         writer([&](WireWriter& out) { out.bytes("id").text("10.0.0.1:1").bytes(key).boolean(false); }),
         answer(0, handlePayload(9, 96))},
        {"connectFirst always writes its ticket",
         [&] {
             // A list is a 4-byte count and then its items, here 4 + (4 + 1) + (4 + 15) = 28. With
             // 6 for the identity and 36 each for key and ticket the total is 106. The ticket has
             // no flag before it, unlike the one in connect.
             return ignoreValue(DeviceConnection::connectFirst(
                 {.identity = "id", .addresses = addresses, .hostKey = key, .ticket = ticket}));
         },
         {},
         "dispatch_async(6,PORT,106)",
         writer([&](WireWriter& out) { out.bytes("id").list<&WireWriter::text>(addresses).bytes(key).bytes(ticket); }),
         answer(0, handlePayload(10, 96))},
        {"HostServer.start: identity, bind, allowed, discovery port, master",
         [&] {
             // The parts are 6 for the identity, 17 for the bind address, 4 + 2 * 36 = 76 for the
             // allowed keys, 2 for the discovery port and 1 + 36 for the master that is present:
             // 138 in all.
             return ignoreValue(HostServer::start({.identity = "id",
                                                   .bind = "0.0.0.0:18251",
                                                   .allowed = allowed,
                                                   .discoveryPort = 18253,
                                                   .remoteMaster = std::string_view(key)}));
         },
         {},
         "dispatch_async(23,PORT,138)",
         writer([&](WireWriter& out) {
             out.bytes("id").text("0.0.0.0:18251").list<&WireWriter::bytes>(allowed).u16(18253);
             out.optional<&WireWriter::bytes>(std::optional<std::string_view>(key));
         }),
         answer(0, handlePayload(11, 104))},
        {"DeviceConnection.call: receiver, method, body",
         [&] { return ignoreValue(connection.call({.method = "host.info", .body = "{}"})); },
         {},
         "dispatch_async(2,PORT,27)",
         writer([](WireWriter& out) { out.u64(3).text("host.info").text("{}"); }),
         answer(0, writer([](WireWriter& out) {
                    out.chatAnswer({200, "{}"});
                }))},
        {"remoteOpen without a sequence writes only the absent flag after the time",
         [&] {
             // The record alone takes 36 + 8 + 10 + 68 = 122 bytes. The ticket adds 36, the time 8
             // and the absent flag 1, which gives 167. The answer, a count of 0, decodes as an
             // empty candidate list.
             remoteOpen({.ticket = ticket, .record = record, .now = 1700000100});
             return finished();
         },
         answer(0, writer([](WireWriter& out) { out.i32(0); })), "dispatch_sync(43,167)",
         writer([&](WireWriter& out) { out.bytes(ticket).remoteSealed(record).i64(1700000100).boolean(false); })},
        {"remoteSeal: ticket, candidates, expiry, then sequence",
         [&] {
             // The expiry and the sequence are both 64-bit numbers, so swapping them would keep
             // the length at 81 and only the byte comparison would notice. That is why the two
             // values differ.
             remoteSeal({.ticket = ticket, .candidates = candidates, .expiry = 1700010800, .sequence = 1700000000});
             return finished();
         },
         answer(0, sealedAnswer.message()), "dispatch_sync(44,81)", writer([&](WireWriter& out) {
             out.bytes(ticket).list<&WireWriter::remoteCandidate>(candidates).i64(1700010800).i64(1700000000);
         })},
        {"portmapMap: port, then lease",
         [&] { return ignoreValue(portmapMap({.port = 18251, .lifetimeSecs = 3600})); },
         {},
         "dispatch_async(39,PORT,6)",
         writer([](WireWriter& out) { out.u16(18251).u32(3600); }),
         answer(0, writer([](WireWriter& out) {
                    out.routerMapping({"203.0.113.5:18251", PortMapMethod::pcp, 3600});
                }))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The answer has to be in place before run(), because a synchronous call reads it before
        // it returns.
        if (!c.syncAnswer.empty()) recording.setSyncResult(c.syncAnswer);
        const size_t start = recording.calls().size();
        QCoro::Task<> task = c.run();
        // Taken before anything is posted or awaited: an asynchronous call must have encoded and
        // dispatched its arguments by the time it returns its task.
        std::vector<std::string> steps = callsFrom(recording, start);
        // In a synchronous row this is the port of an earlier row, or 0. It is not used there,
        // since the expected line has no PORT in it and no answer is posted.
        const int64_t port = lastReplyPort(recording);
        std::string dispatch = c.dispatch;
        if (const size_t at = dispatch.find("PORT"); at != std::string::npos) {
            dispatch.replace(at, 4, std::to_string(port));
        }
        ASSERT_FALSE(steps.empty());
        // One buffer of exactly the arguments' length, never resized.
        EXPECT_EQ(steps.front(), "vec_u8_new(" + std::to_string(c.arguments.size()) + ")");
        // A synchronous call ends with the release of its answer.
        if (!c.syncAnswer.empty() && steps.back() == "free_sync_result") steps.pop_back();
        // The dispatch must be the last step left, so a reference taken for the receiver lies
        // between the allocation of the buffer and the call.
        EXPECT_EQ(steps.back(), dispatch);
        for (const auto& step : steps) EXPECT_NE(step.rfind("vec_u8_resize", 0), 0u) << step;
        EXPECT_EQ(recording.lastArguments(), c.arguments);
        if (!c.asyncAnswer.empty()) {
            ASSERT_TRUE(recording.post(port, c.asyncAnswer));
        }
        // The answer is already waiting at the port. Running the task decodes it, and a row that
        // makes a connection or server then drops it, which causes the releases counted after the
        // loop.
        test::runTask(std::move(task));
    }
    // The connection and server above, and the three handles the answers made, each released once.
    EXPECT_EQ(recording.count("release_device_connection(9)"), 1u);
    EXPECT_EQ(recording.count("release_device_connection(10)"), 1u);
    EXPECT_EQ(recording.count("release_host_server(11)"), 1u);
}

TEST(NativeLibApi, EveryAnswerOfASynchronousCallIsReleasedOnce) {
    const RecordingLibrary& recording = initRecording();
    const std::string key(32, 'k');
    struct Case {
        const char* name;
        std::string answer;
        std::string outcome;
    };
    // The row that does not decode claims a length of 10 with two characters behind it. Offsets
    // are counted after the action byte, so the shortage is reported at 4. Its literal needs the
    // explicit size 6, as it would otherwise end at the first zero byte. The last row is an empty
    // message, without even an action, and its buffer must still be given back.
    const Case cases[] = {
        {"a value", answer(0, bytesPayload("plain")), "plain"},
        {"an error", answer(1, textPayload("open:")), "NativeException(open:)"},
        {"a panic", answer(3, textPayload("boom")), "NativePanic(boom)"},
        {"a value that does not decode", answer(0, std::string("\x0A\x00\x00\x00pl", 6)),
         "FormatException: 10 bytes needed at offset 4, 2 left"},
        {"bytes left after the value", answer(0, bytesPayload("plain") + "!"),
         "FormatException: 1 bytes left after the value"},
        {"an unknown action", answer(7), "Unsupported operation: Unsupported message (action=7)"},
        {"end of stream on a call", answer(2), "Unsupported operation: Unsupported message (action=2)"},
        {"no message at all", std::string(),
         "NativePanic(EXECUTE_SYNC_ABORT dispatch_sync(36) answered no result message)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        recording.setSyncResult(c.answer);
        // The count grows across the rows, so each row compares with its own starting point. A
        // leak would leave it unchanged and a double release would add two.
        const size_t before = recording.count("free_sync_result");
        std::string outcome;
        try {
            outcome = openFile({.key = key, .label = "l", .sealed = "s"});
        } catch (...) {
            // The exception is still being handled here, so a bare throw inside the lambda raises
            // it again and failureText can turn any type into text.
            outcome = test::failureText([] { throw; });
        }
        // Only the beginning is compared, so a message may carry further detail after the expected
        // part. The full outcome is printed on a mismatch.
        EXPECT_EQ(outcome.substr(0, c.outcome.size()), c.outcome) << outcome;
        EXPECT_EQ(recording.count("free_sync_result"), before + 1);
    }
}

TEST(NativeLibApi, AnErrorForAFunctionThatCannotFailHasNoDecoder) {
    const RecordingLibrary& recording = initRecording();
    recording.setSyncResult(answer(1, textPayload("x")));
    // The bytes listed in the error are the payload without the action byte: the length 1 and then
    // "x". The text is shown raw and not raised as a NativeException.
    const std::string text = test::failureText([] { isSealedFile("data"); });
    EXPECT_EQ(text,
              "FormatException: An error message arrived for a function that reports none, and there is no "
              "decoder for it: [01 00 00 00 78]");

    // The same on a reply port.
    QCoro::Task<> lease = ignoreValue(passwordKey({.password = "p", .salt = "s", .iterations = 1}));
    // The port accepts the message whatever its action is. The failure appears only when the task
    // is awaited.
    ASSERT_TRUE(recording.post(lastReplyPort(recording), answer(7)));
    EXPECT_EQ(test::failureText([&] { test::runTask(std::move(lease)); }),
              "Unsupported operation: Unsupported message (action=7)");
}

TEST(NativeLibApi, EachCallTakesAReferenceAndTheHandleGivesItsOwnBackOnce) {
    const RecordingLibrary& recording = initRecording();
    QCoro::Task<std::shared_ptr<HostServer>> starting = HostServer::start({.identity = "id", .bind = "127.0.0.1:0"});
    // The handle arrives with one reference that already belongs to the receiver of the answer.
    // Taking another while decoding would leave the server alive after its last owner is gone.
    ASSERT_TRUE(recording.post(lastReplyPort(recording), answer(0, handlePayload(7, 104))));
    std::shared_ptr<HostServer> server = test::runTask(std::move(starting));
    EXPECT_EQ(recording.count("retain_host_server(7)"), 0u) << "the reference came with the answer";

    // The port is a little-endian 16-bit number: 0x4B + 0x47 * 256 = 75 + 18176 = 18251. The size
    // 2 is given so that the two bytes are taken as they are.
    recording.setSyncResult(answer(0, std::string("\x4B\x47", 2)));
    EXPECT_EQ(server->port(), 18251);
    recording.setSyncResult(answer(0));
    server->reply({.id = 1, .status = 200, .body = "{}"});
    QCoro::Task<> stopping = server->shutdown();
    // One reference each for port(), reply() and shutdown(). The count is checked while the
    // shutdown is still unanswered, because the reference must be taken before the dispatch and
    // not on completion.
    EXPECT_EQ(recording.count("retain_host_server(7)"), 3u);
    ASSERT_TRUE(recording.post(lastReplyPort(recording), answer(0)));
    test::runTask(std::move(stopping));
    // Each reference goes to the library before its call.
    const auto calls = recording.calls();
    std::vector<std::string> order;
    for (const auto& call : calls) {
        // Seventeen characters are enough to keep the function number, as in "dispatch_async(23",
        // and drop the port and length that follow. The same cut shortens the retain line to
        // "retain_host_serve".
        if (call == "retain_host_server(7)" || call.rfind("dispatch_", 0) == 0) order.push_back(call.substr(0, 17));
    }
    // The start has no retain before it because it has no receiver. Each later call shows its
    // retain directly before its dispatch.
    EXPECT_EQ(order, (std::vector<std::string>{"dispatch_async(23", "retain_host_serve", "dispatch_sync(17,",
                                               "retain_host_serve", "dispatch_sync(20,", "retain_host_serve",
                                               "dispatch_async(22"}));

    std::shared_ptr<HostServer> second = server;
    server.reset();
    EXPECT_EQ(recording.count("release_host_server(7)"), 0u) << "released while an owner is left";
    // Three more references were taken for the calls, yet one release is expected: those three are
    // the library's to give up, and the client returns only the one that came with the handle.
    second.reset();
    EXPECT_EQ(recording.count("release_host_server(7)"), 1u);
}

TEST(NativeLibApi, AnArgumentTooLongTakesNoBufferNorReferenceAndCallsNothing) {
    const RecordingLibrary& recording = initRecording();
    NativeLibWire& wire = NativeLib::instance().wire();
    auto server = std::make_shared<HostServerImpl>(WireHandle{7, 104}, wire.releaseHostServer());
    const size_t start = recording.calls().size();
    // Longer than an i32 count can say; the view is never read.
    static const char kTiny[1] = {0};
    // The view claims 2147483648 bytes over a one-byte array. That works only as long as the
    // length is checked before the content is touched; copying first would read far out of bounds.
    const std::string_view huge(kTiny, static_cast<size_t>(std::numeric_limits<int32_t>::max()) + 1);
    EXPECT_EQ(
        test::failureText([&] { server->reply({.id = 1, .status = 200, .body = huge}); }).rfind("RangeError: ", 0), 0u);
    // The arguments are counted before anything is taken: no buffer, no reference, no call.
    EXPECT_EQ(recording.calls().size(), start) << "first: " << recording.calls()[start];
    server.reset();
    EXPECT_EQ(recording.count("release_host_server(7)"), 1u) << "only the handle's own reference";
}

TEST(NativeLibApi, AHandleInAnAnswerNobodyAwaitsIsReleased) {
    const RecordingLibrary& recording = initRecording();
    const std::string key(32, 'k');
    {
        // The task is destroyed at the end of this block, before its answer arrives. The reply
        // port has to stay open all the same, since refusing the answer would leave nobody to
        // release the handle in it.
        QCoro::Task<std::shared_ptr<DeviceConnection>> dropped =
            DeviceConnection::connect({.identity = "id", .address = "10.0.0.1:1", .hostKey = key});
    }
    ASSERT_TRUE(recording.post(lastReplyPort(recording), answer(0, handlePayload(9, 96))));
    // The decoding and the release happen when the event loop runs, not inside post(), so the test
    // has to spin until the count is reached.
    EXPECT_TRUE(test::spinUntil([&] { return recording.count("release_device_connection(9)") == 1; }));

    // A handle followed by bytes that should not be there: read, then released with the failure.
    QCoro::Task<std::shared_ptr<DeviceConnection>> malformed =
        DeviceConnection::connect({.identity = "id", .address = "10.0.0.1:1", .hostKey = key});
    // The first 12 bytes form a complete handle, so an owner for it exists before the extra byte
    // is noticed. The error then destroys that owner, which is why handle 12 must show exactly one
    // release.
    ASSERT_TRUE(recording.post(lastReplyPort(recording), answer(0, handlePayload(12, 96) + "?")));
    EXPECT_EQ(test::failureText([&] { test::runTask(std::move(malformed)); }),
              "FormatException: 1 bytes left after the value");
    EXPECT_EQ(recording.count("release_device_connection(12)"), 1u);
    EXPECT_EQ(recording.count("release_device_connection(9)"), 1u);
}

// ---------------------------------------------------------------------------------------------
// Streams, through the recording library.

// The sink port written as the last argument of a stream call.
int64_t sinkPortOf(const RecordingLibrary& recording) {
    const std::string arguments = recording.lastArguments();
    // Its text is at most 20 digits, after its 4-byte length; the digits are the tail.
    size_t digits = 0;
    // The scan stops at the length before the digits, whose last byte is zero for such a short
    // text. Port 41, for example, ends the arguments with 02 00 00 00 '4' '1' and is read back as
    // 41. It works only while the port is the final argument.
    while (digits < arguments.size() &&
           std::isdigit(static_cast<unsigned char>(arguments[arguments.size() - 1 - digits]))) {
        ++digits;
    }
    return std::stoll(arguments.substr(arguments.size() - digits));
}

std::string chunkPayload(const ChatChunk& chunk) {
    WireWriter out;
    out.chatChunk(chunk);
    return out.takeMessage();
}

TEST(NativeLibApi, ItemsPostedBeforeAnyoneReadsArriveInOrderThenTheEnd) {
    const RecordingLibrary& recording = initRecording();
    DeviceConnectionImpl connection(WireHandle{3, 96}, NativeLib::instance().wire().releaseDeviceConnection());
    Stream<ChatChunk> stream = connection.chatStream("{\"messages\":[]}", true);
    const int64_t sink = sinkPortOf(recording);
    {
        const std::string written = recording.lastArguments();
        // Reads the arguments back field by field: receiver, body, flag, then the sink port as
        // decimal text and not as a number. This also confirms the port that sinkPortOf found by
        // scanning from the end.
        WireReader arguments(written);
        EXPECT_EQ(arguments.u64(), 3u);
        EXPECT_EQ(arguments.text(), "{\"messages\":[]}");
        EXPECT_TRUE(arguments.boolean());
        EXPECT_EQ(arguments.text(), std::to_string(sink));
        arguments.finish();
    }
    const int64_t reply = lastReplyPort(recording);
    // A stream call uses two ports. The reply port answers the start once, while the sink carries
    // the items and their end.
    EXPECT_NE(reply, sink);

    const std::vector<ChatChunk> items = {
        {.content = "Hel", .reasoning = "r"},
        {.queued = 0u},
        {.done = true, .status = 200, .text = "{\"ok\":1}"},
    };
    // The items are posted before the reply to the start and before the first next(), so the
    // stream has to hold them in order and must not wait for the start to be confirmed.
    for (const auto& item : items) ASSERT_TRUE(recording.post(sink, answer(0, chunkPayload(item))));
    ASSERT_TRUE(recording.post(reply, answer(0)));
    ASSERT_TRUE(recording.post(sink, answer(2)));
    for (const auto& item : items) {
        EXPECT_EQ(test::runTask(stream.next()), item);
    }
    EXPECT_EQ(test::runTask(stream.next()), std::nullopt);
    // The end message has been consumed, so the port must be closed by now and a further post is
    // refused.
    EXPECT_FALSE(recording.post(sink, answer(0, chunkPayload(items[0])))) << "the port outlived its stream";
}

TEST(NativeLibApi, AnErrorOnAStreamIsDeliveredOnceAndEndsIt) {
    const RecordingLibrary& recording = initRecording();
    DeviceConnectionImpl connection(WireHandle{3, 96}, NativeLib::instance().wire().releaseDeviceConnection());
    Stream<ChatChunk> stream = connection.chatStream("{}", false);
    const int64_t sink = sinkPortOf(recording);
    ASSERT_TRUE(recording.post(lastReplyPort(recording), answer(0)));
    ASSERT_TRUE(recording.post(sink, answer(0, chunkPayload({.content = "a"}))));
    // An error behind an item must not overtake it: the first next() still yields "a", the second
    // throws, and the third reports the end without throwing again.
    ASSERT_TRUE(recording.post(sink, answer(1, textPayload("connection:reset"))));
    EXPECT_EQ(test::runTask(stream.next())->content, "a");
    EXPECT_EQ(test::failureText([&] { test::runTask(stream.next()); }), "NativeException(connection:reset)");
    EXPECT_EQ(test::runTask(stream.next()), std::nullopt);
    EXPECT_FALSE(recording.post(sink, answer(0, chunkPayload({.content = "late"}))));
}

TEST(NativeLibApi, CancellingAStreamClosesItsPortAtOnce) {
    const RecordingLibrary& recording = initRecording();
    HostServerImpl server(WireHandle{7, 104}, NativeLib::instance().wire().releaseHostServer());
    Stream<HostNotice> notices = server.notices();
    const int64_t sink = sinkPortOf(recording);
    ASSERT_TRUE(recording.post(lastReplyPort(recording), answer(0)));
    // No event loop runs between the cancel and the post below, so the port has to be closed
    // inside cancel() itself. Closing it in a queued step would let the notice in.
    notices.cancel();
    WireWriter notice;
    notice.hostNotice({.kind = HostNoticeKind::call, .id = 4, .method = "host.info", .body = "{}"});
    EXPECT_FALSE(recording.post(sink, answer(0, notice.message())))
        << "the next notice was taken after the cancel, and would never be answered";
}

TEST(NativeLibApi, AStreamWhoseStartFailsEndsWithoutItemsAndReportsToTheSink) {
    const RecordingLibrary& recording = initRecording();
    // Installed before the stream is opened, so it is already in place when the failed start is
    // reported.
    test::UnhandledErrorCapture unhandled;
    HostServerImpl server(WireHandle{7, 104}, NativeLib::instance().wire().releaseHostServer());
    Stream<HostNotice> notices = server.notices();
    const int64_t sink = sinkPortOf(recording);
    // The start fails on the reply port, where no reader is waiting. The reader of the stream sees
    // only the end posted to the sink, and the reason goes to the unhandled-error sink together
    // with the name of the call.
    ASSERT_TRUE(recording.post(lastReplyPort(recording), answer(1, textPayload("internal:already subscribed"))));
    ASSERT_TRUE(recording.post(sink, answer(2)));
    EXPECT_EQ(test::runTask(notices.next()), std::nullopt);
    // This has to stop the test on a mismatch, because the lines after it index the first error.
    ASSERT_EQ(unhandled.errors().size(), 1u);
    EXPECT_EQ(unhandled.errors()[0].context, QStringLiteral("HostServer.notices"));
    EXPECT_EQ(unhandled.errors()[0].text, QStringLiteral("NativeException(internal:already subscribed)"));
}

}  // namespace
}  // namespace vorblen
