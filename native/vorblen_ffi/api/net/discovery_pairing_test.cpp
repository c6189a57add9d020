// Pairing and the argument checks of host discovery through the built libvorblen_ffi.so, against a
// host server started through the same library. The discovery searches themselves need a network
// of their own: device_lan_test.
#include <string>

#include <gtest/gtest.h>

#include "tests/support/built_library.h"
#include "tests/support/ffi_caller.h"
#include "tests/support/function_ids.h"
#include "tests/support/table_host.h"

namespace vorblen::test {
namespace {

constexpr const char* kCode = "amber-fox-42";

// The device name is fixed here, and the pairing test expects the same name in the host's notice.
Answer pair(const net::Bytes& identity, const std::string& address, const std::string& code) {
    return built_library().call_async(fn::pair_with_host,
                                      ArgEncoder().bytes(identity).text(address).text(code).text("Kitchen tablet"));
}

TEST(PairWithHost, PairsWithTheCodeAsTypedAndReturnsTheHostKey) {
    const Identity device = generate_identity(built_library());
    TableHost host(built_library(), TableHost::Options());
    ASSERT_TRUE(host.started());
    // The window has to be open before the device asks; a host whose window is closed refuses even
    // the right code.
    host.open_pairing(kCode, 120);

    // Capitals, extra spaces and a fullwidth comma between the groups.
    const Answer answer = pair(device.document, " " + host.address(), "  AMBER \xEF\xBC\x8C FOX  42 ");
    ASSERT_EQ(answer.action, 0) << answer.text();
    ResultDecoder decoder(answer.payload);
    EXPECT_EQ(decoder.bytes(), host.identity().public_key);
    EXPECT_TRUE(decoder.at_end());

    // The host reports the pairing on its own side too. The notice must name the key from the
    // device's identity and the name sent with the request.
    const auto notice = host.next_notice();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->kind, 0);
    EXPECT_EQ(notice->device_key, device.public_key);
    EXPECT_EQ(notice->device_name, "Kitchen tablet");

    // Paired means admitted: the pinned connection goes through.
    ArgEncoder args;
    args.bytes(device.document).text(host.address()).bytes(host.identity().public_key);
    // Pins the host key that the pairing answer was just checked against, and presents the same
    // device identity that was paired.
    const uint64_t connection =
        handle_of(built_library().call_async(fn::DeviceConnection_connect, optional_bytes(args, {})));
    EXPECT_NE(connection, 0u);
    // The handle belongs to the test from here, so it is given back once the connection has been
    // shown to work.
    built_library().release_device_connection(connection);
}

TEST(PairWithHost, HostRefusalsArriveAsTheirReasons) {
    const Identity device = generate_identity(built_library());
    TableHost open(built_library(), TableHost::Options());
    TableHost closed(built_library(), TableHost::Options());
    ASSERT_TRUE(open.started() && closed.started());
    open.open_pairing(kCode, 120);
    closed.open_pairing(kCode, 120);
    // Opened with the same code and then closed, so that the refusal comes from the closed window
    // and not from the code.
    closed.close_pairing();

    struct Case {
        const char* name;
        // A reference, so the case uses the running host itself; both hosts are declared before
        // the array and outlive it.
        const TableHost& host;
        std::string code;
        std::string error;
    };
    // Each case has one thing wrong: the first changes only the last digit of the code, the second
    // sends the right code to the closed host.
    const Case cases[] = {
        {"wrong code", open, "amber-fox-43", "refused:wrong_code"},
        {"closed window", closed, kCode, "refused:pairing_closed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Answer answer = pair(device.document, c.host.address(), c.code);
        EXPECT_EQ(answer.action, 1);
        EXPECT_EQ(answer.text(), c.error);
    }
}

TEST(PairWithHost, ChecksTheIdentityThenTheAddressBeforeAnyDatagram) {
    const Identity device = generate_identity(built_library());
    // Stands in for a host in the first case, where the address is good and only the identity is
    // bad. It must stay open until the drain at the end.
    SilentSocket witness;
    struct Case {
        const char* name;
        net::Bytes identity;
        std::string address;
        std::string error;
    };
    // The second case has both arguments wrong and expects the identity's error, which fixes the
    // order of the checks. In the last, the address comes back exactly as given, with its outer
    // spaces.
    const Case cases[] = {
        {"unreadable identity", net::Bytes(83, 0x42), witness.address(), "key:"},
        {"identity before the address", net::Bytes(), "myhost:18251", "key:"},
        {"address without a port", device.document, "127.0.0.1", "address:127.0.0.1"},
        {"host name, spaces kept", device.document, " myhost:18251 ", "address: myhost:18251 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Answer answer = pair(c.identity, c.address, kCode);
        EXPECT_EQ(answer.action, 1);
        EXPECT_EQ(answer.text(), c.error);
    }
    // Nothing reached the socket, so the bad identity stopped the call before it sent to the
    // address it was given.
    EXPECT_EQ(witness.drain(), 0u);
}

TEST(FindHost, ChecksTheKeyThenTheAddress) {
    struct Case {
        const char* name;
        net::Bytes key;
        std::string address;
        std::string error;
    };
    // In the first case both arguments are bad and the key's error wins. The later cases use a
    // 32-byte key, which passes, so the address check is reached and its text is returned after
    // "address:".
    const Case cases[] = {
        {"33-byte key with a bad address", net::Bytes(33, 1), "nowhere", "key:public key must be 32 bytes"},
        {"empty key", net::Bytes(), "127.0.0.1:18251", "key:public key must be 32 bytes"},
        {"address without a port", net::Bytes(32, 1), "192.168.1.20", "address:192.168.1.20"},
        {"host name, spaces kept", net::Bytes(32, 1), " myhost:18251 ", "address: myhost:18251 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // These calls all fail in the argument checks, before a search starts, so this test needs
        // no network namespace.
        const Answer answer =
            built_library().call_async(fn::find_host, ArgEncoder().bytes(c.key).text(c.address).u16(18253));
        EXPECT_EQ(answer.action, 1);
        EXPECT_EQ(answer.text(), c.error);
    }
}

}  // namespace
}  // namespace vorblen::test
