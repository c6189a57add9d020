// The remote route through the dlopened library's table, for the tests that run it whole: a host
// with a remote master seals its record for the device it gave a ticket, the device opens the
// record and connects first to its candidates. Failures fail the current test; a caller wraps
// the helpers in ASSERT_NO_FATAL_FAILURE where the test cannot go on without them. Header-only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ffi_caller.h"
#include "tests/support/function_ids.h"
#include "tests/support/network_lab.h"
#include "tests/support/table_host.h"
#include "vorblen_net/bytes.h"

namespace vorblen::test {

// A record as the table seals it and the DHT stores it.
struct SealedRecord {
    net::Bytes public_key;
    int64_t seq = 0;
    net::Bytes value;
    net::Bytes signature;
};

inline SealedRecord read_sealed(ResultDecoder& decoder) {
    return SealedRecord{decoder.bytes(), decoder.i64(), decoder.bytes(), decoder.bytes()};
}

// The record's fields as the table's functions take them.
inline ArgEncoder sealed_args(const SealedRecord& record) {
    return std::move(ArgEncoder().bytes(record.public_key).i64(record.seq).bytes(record.value).bytes(record.signature));
}

// The host's side: a new master, a host on every address that knows it and lets the device in,
// the ticket it gives the device, and its record for its IPv6 endpoint in the lab, sequenced by
// the time it was sealed (which picks the day key that signs it).
struct RemoteHost {
    net::Bytes master;
    std::optional<TableHost> host;
    std::string candidate;  // the IPv6 endpoint's address, the record's one candidate
    net::Bytes ticket;
    SealedRecord sealed;
};

inline void start_remote_host(const FfiLibrary& library, const Identity& device, int64_t now, RemoteHost& remote) {
    const Answer master_answer = library.call_sync(fn::remote_new_master, ArgEncoder());
    ASSERT_EQ(master_answer.action, 0) << master_answer.text();
    remote.master = ResultDecoder(master_answer.payload).bytes();
    remote.host.emplace(library,
                        TableHost::Options().bind_to("0.0.0.0:0").allow(device.public_key).with_master(remote.master));
    ASSERT_TRUE(remote.host->started());
    const Answer ipv6 =
        library.call_sync(fn::HostServer_ipv6_port, ArgEncoder().u64(lend_server(library, remote.host->id())));
    ASSERT_EQ(ipv6.action, 0) << ipv6.text();
    ResultDecoder ipv6_port(ipv6.payload);
    ASSERT_TRUE(ipv6_port.boolean()) << "the host has no IPv6 endpoint";
    remote.candidate = "[" + std::string(kLabGlobalAddress) + "]:" + std::to_string(ipv6_port.u16());
    const Answer ticket_answer = library.call_sync(
        fn::remote_ticket,
        ArgEncoder().bytes(remote.master).bytes(remote.host->identity().public_key).bytes(device.public_key));
    ASSERT_EQ(ticket_answer.action, 0) << ticket_answer.text();
    remote.ticket = ResultDecoder(ticket_answer.payload).bytes();
    const Answer sealed_answer = library.call_sync(
        fn::remote_seal,
        ArgEncoder().bytes(remote.ticket).i32(1).i32(0).text(remote.candidate).i64(now + 3600).i64(now));
    ASSERT_EQ(sealed_answer.action, 0) << sealed_answer.text();
    ResultDecoder sealed_decoder(sealed_answer.payload);
    remote.sealed = read_sealed(sealed_decoder);
}

// The device's side: the candidate addresses of the record opened with its ticket at `now`.
inline void open_candidates(const FfiLibrary& library, const net::Bytes& ticket, const SealedRecord& record,
                            int64_t now, std::vector<std::string>& addresses) {
    const Answer opened = library.call_sync(
        fn::remote_open, ArgEncoder().bytes(ticket).raw(sealed_args(record).message()).i64(now).boolean(false));
    ASSERT_EQ(opened.action, 0) << opened.text();
    ResultDecoder candidates(opened.payload);
    for (int32_t n = candidates.i32(); n > 0; --n) {
        candidates.i32();  // kind
        addresses.push_back(candidates.text());
    }
}

// Connects first to the candidates as the device, and checks the connection went to `expected`
// through all three layers.
inline void expect_connects_first(const FfiLibrary& library, const Identity& device,
                                  const std::vector<std::string>& addresses, const net::Bytes& host_key,
                                  const net::Bytes& ticket, const std::string& expected) {
    ArgEncoder args;
    args.bytes(device.document);
    text_list(args, addresses).bytes(host_key).bytes(ticket);
    const uint64_t connection = handle_of(library.call_async(fn::DeviceConnection_connect_first, args));
    ASSERT_NE(connection, 0u);
    const Answer address =
        library.call_sync(fn::DeviceConnection_address, ArgEncoder().u64(lend_connection(library, connection)));
    EXPECT_EQ(ResultDecoder(address.payload).text(), expected);
    const Answer layers =
        library.call_sync(fn::DeviceConnection_layers, ArgEncoder().u64(lend_connection(library, connection)));
    EXPECT_EQ(ResultDecoder(layers.payload).u8(), 3);
    library.release_device_connection(connection);
}

}  // namespace vorblen::test
