// The ids of the function table, for the tests that call it as the application does. An id is
// the 1-based place of the function's name in the byte-wise order of all names. The exports test
// checks this list against the built library, so a test that uses it cannot drift.
#pragma once

#include <cstdint>
#include <string_view>

namespace vorblen::test {
namespace fn {

// Byte-wise order puts uppercase letters before lowercase ones, so the DeviceConnection and
// HostServer names come first and the free functions after them. Adding or removing a name shifts
// the id of every name behind it: a new name between address and call would take 2, and call to
// sealed_file_version would each move up by one.
inline constexpr int32_t DeviceConnection_address = 1;
inline constexpr int32_t DeviceConnection_call = 2;
inline constexpr int32_t DeviceConnection_chat_stream = 3;
inline constexpr int32_t DeviceConnection_close = 4;
inline constexpr int32_t DeviceConnection_connect = 5;
// A name that is the beginning of another sorts before it, so connect comes ahead of
// connect_first.
inline constexpr int32_t DeviceConnection_connect_first = 6;
inline constexpr int32_t DeviceConnection_is_closed = 7;
inline constexpr int32_t DeviceConnection_layers = 8;
inline constexpr int32_t DeviceConnection_rtt_ms = 9;
// The HostServer block takes 10 to 23, so another DeviceConnection name would move all of it.
inline constexpr int32_t HostServer_close_pairing = 10;
inline constexpr int32_t HostServer_ipv6_port = 11;
inline constexpr int32_t HostServer_notices = 12;
inline constexpr int32_t HostServer_online_devices = 13;
inline constexpr int32_t HostServer_open_pairing = 14;
// pairing_open stands before partial because the first letters that differ are i and r.
inline constexpr int32_t HostServer_pairing_open = 15;
inline constexpr int32_t HostServer_partial = 16;
inline constexpr int32_t HostServer_port = 17;
inline constexpr int32_t HostServer_public_key = 18;
inline constexpr int32_t HostServer_queued = 19;
inline constexpr int32_t HostServer_reply = 20;
inline constexpr int32_t HostServer_set_allowed = 21;
inline constexpr int32_t HostServer_shutdown = 22;
inline constexpr int32_t HostServer_start = 23;
// The first lowercase name, right after the 23 names that start with a capital.
inline constexpr int32_t address_scope = 24;
inline constexpr int32_t derive_key = 25;
inline constexpr int32_t dht_lookup = 26;
inline constexpr int32_t dht_publish = 27;
inline constexpr int32_t dht_running = 28;
inline constexpr int32_t dht_stop = 29;
inline constexpr int32_t find_host = 30;
inline constexpr int32_t generate_identity = 31;
inline constexpr int32_t identity_public_key = 32;
inline constexpr int32_t is_sealed_file = 33;
inline constexpr int32_t new_storage_key = 34;
inline constexpr int32_t normalize_pairing_code = 35;
inline constexpr int32_t open_file = 36;
inline constexpr int32_t pair_with_host = 37;
inline constexpr int32_t password_key = 38;
inline constexpr int32_t portmap_map = 39;
inline constexpr int32_t portmap_unmap = 40;
inline constexpr int32_t remote_lookup_keys = 41;
inline constexpr int32_t remote_new_master = 42;
inline constexpr int32_t remote_open = 43;
inline constexpr int32_t remote_seal = 44;
inline constexpr int32_t remote_ticket = 45;
inline constexpr int32_t seal_file = 46;
inline constexpr int32_t seal_file_legacy = 47;
// Sorts after both seal_file names because the underscore (0x5F) is lower than e (0x65): the
// comparison is decided at the fifth character, not by length. As the last id, 48 is also the
// number of names.
inline constexpr int32_t sealed_file_version = 48;

}  // namespace fn

// Joins a name to its id so that a test can walk through the list. The view does not own its text;
// the rows below point it at string literals, which last as long as the program.
struct FunctionId {
    std::string_view name;
    int32_t id;
};

// Rows stand in id order, so the row at index i holds id i + 1: index 23 is address_scope with 24.
// The numbers come from the constants above and are written only once, but each name is typed
// again as a string and has to match its constant. The array takes its size from the rows, so a
// constant added without a row still compiles and is simply absent from the list; add both
// together.
inline constexpr FunctionId kFunctionIds[] = {
    {"DeviceConnection_address", fn::DeviceConnection_address},
    {"DeviceConnection_call", fn::DeviceConnection_call},
    {"DeviceConnection_chat_stream", fn::DeviceConnection_chat_stream},
    {"DeviceConnection_close", fn::DeviceConnection_close},
    {"DeviceConnection_connect", fn::DeviceConnection_connect},
    {"DeviceConnection_connect_first", fn::DeviceConnection_connect_first},
    {"DeviceConnection_is_closed", fn::DeviceConnection_is_closed},
    {"DeviceConnection_layers", fn::DeviceConnection_layers},
    {"DeviceConnection_rtt_ms", fn::DeviceConnection_rtt_ms},
    {"HostServer_close_pairing", fn::HostServer_close_pairing},
    {"HostServer_ipv6_port", fn::HostServer_ipv6_port},
    {"HostServer_notices", fn::HostServer_notices},
    {"HostServer_online_devices", fn::HostServer_online_devices},
    {"HostServer_open_pairing", fn::HostServer_open_pairing},
    {"HostServer_pairing_open", fn::HostServer_pairing_open},
    {"HostServer_partial", fn::HostServer_partial},
    {"HostServer_port", fn::HostServer_port},
    {"HostServer_public_key", fn::HostServer_public_key},
    {"HostServer_queued", fn::HostServer_queued},
    {"HostServer_reply", fn::HostServer_reply},
    {"HostServer_set_allowed", fn::HostServer_set_allowed},
    {"HostServer_shutdown", fn::HostServer_shutdown},
    {"HostServer_start", fn::HostServer_start},
    {"address_scope", fn::address_scope},
    {"derive_key", fn::derive_key},
    {"dht_lookup", fn::dht_lookup},
    {"dht_publish", fn::dht_publish},
    {"dht_running", fn::dht_running},
    {"dht_stop", fn::dht_stop},
    {"find_host", fn::find_host},
    {"generate_identity", fn::generate_identity},
    {"identity_public_key", fn::identity_public_key},
    {"is_sealed_file", fn::is_sealed_file},
    {"new_storage_key", fn::new_storage_key},
    {"normalize_pairing_code", fn::normalize_pairing_code},
    {"open_file", fn::open_file},
    {"pair_with_host", fn::pair_with_host},
    {"password_key", fn::password_key},
    {"portmap_map", fn::portmap_map},
    {"portmap_unmap", fn::portmap_unmap},
    {"remote_lookup_keys", fn::remote_lookup_keys},
    {"remote_new_master", fn::remote_new_master},
    {"remote_open", fn::remote_open},
    {"remote_seal", fn::remote_seal},
    {"remote_ticket", fn::remote_ticket},
    {"seal_file", fn::seal_file},
    {"seal_file_legacy", fn::seal_file_legacy},
    {"sealed_file_version", fn::sealed_file_version},
};

}  // namespace vorblen::test
