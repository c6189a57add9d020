/*
 * Turns a function number into a call that can be run: each table row ties a name to a body, its
 * argument types, its mode and the place of its work. The row's decode pointer reads a request
 * into a BoundCall, which borrows handle objects in acquire and then produces the encoded answer
 * through run or, for asynchronous functions, run_task. The argument types of a row drive
 * decoding, passing and the round trip alike, so they must match both the body's parameters and
 * the order on the wire. Checks made at compile time hold the order of names, the counts and the
 * pairing of mode and work.
 */
#include "vorblen_ffi/table/function_table.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>

#include "vorblen_ffi/api/dht/dht_functions.h"
#include "vorblen_ffi/api/net/device_connection_functions.h"
#include "vorblen_ffi/api/net/discovery_pairing_functions.h"
#include "vorblen_ffi/api/net/host_server_functions.h"
#include "vorblen_ffi/api/portmap/portmap_functions.h"
#include "vorblen_ffi/api/remote/remote_functions.h"
#include "vorblen_ffi/api/storage/storage_functions.h"
#include "vorblen_ffi/table/arguments.h"
#include "vorblen_ffi/wire/wire_writer.h"

namespace vorblen::ffi {
namespace {

// The encoding of every result type of the table.
template <typename R>
void write_value(WireWriter& out, R value) {
    // The types are compared exactly, so a result never slips into another encoding by conversion:
    // a body returning int does not compile, although int converts to uint32_t. Only the matching
    // branch is instantiated for a given R.
    if constexpr (std::is_same_v<R, bool>) {
        out.write_bool(value);
    } else if constexpr (std::is_same_v<R, uint8_t>) {
        out.write_u8(value);
    } else if constexpr (std::is_same_v<R, uint16_t>) {
        out.write_u16(value);
    } else if constexpr (std::is_same_v<R, uint32_t>) {
        out.write_u32(value);
    } else if constexpr (std::is_same_v<R, std::string>) {
        out.write_text(value);
    } else if constexpr (std::is_same_v<R, net::Bytes>) {
        out.write_bytes(value);
    } else if constexpr (std::is_same_v<R, BytesInto>) {
        out.write_bytes_into(value);
    } else if constexpr (std::is_same_v<R, std::optional<uint16_t>>) {
        out.write_optional_u16(value);
    } else if constexpr (std::is_same_v<R, std::optional<std::string>>) {
        out.write_optional_text(value);
    } else if constexpr (std::is_same_v<R, std::vector<net::Bytes>>) {
        out.write_bytes_list(value);
    } else if constexpr (std::is_same_v<R, std::vector<OnlineDevice>>) {
        out.write_online_devices(value);
    } else if constexpr (std::is_same_v<R, std::vector<RemoteCandidate>>) {
        out.write_candidates(value);
    } else if constexpr (std::is_same_v<R, ChatAnswer>) {
        out.write_chat_answer(value);
    } else if constexpr (std::is_same_v<R, IdentityKeys>) {
        out.write_identity_keys(value);
    } else if constexpr (std::is_same_v<R, RemoteSealed>) {
        out.write_remote_sealed(value);
    } else if constexpr (std::is_same_v<R, std::optional<RemoteSealed>>) {
        out.write_optional_remote_sealed(value);
    } else if constexpr (std::is_same_v<R, RouterMapping>) {
        out.write_router_mapping(value);
    } else if constexpr (std::is_same_v<R, net::AddressScope>) {
        out.write_address_scope(value);
    } else if constexpr (std::is_same_v<R, NewHandle<DeviceConnection>> || std::is_same_v<R, NewHandle<HostServer>>) {
        // The new handle is moved on, which is why write_value takes its argument by value.
        write_new_handle(out, std::move(value));
    } else {
        // The condition depends on R, so it fails only when this branch is instantiated, that is,
        // for a type none of the tests above names.
        static_assert(sizeof(R) == 0, "no wire encoding for this result type");
    }
}

// The payload's encoded size where a result carries bytes or text worth taking room for at once;
// 0 for the small fixed ones, whose writer grows as it goes.
template <typename R>
size_t payload_size(const R& value) {
    // The result only sets the writer's starting room and does not shape the encoding. A type
    // added to write_value with a large payload works without a branch here, at the price of
    // growing the writer.
    if constexpr (std::is_same_v<R, std::string>) {
        return encoded_size(std::string_view(value));
    } else if constexpr (std::is_same_v<R, net::Bytes>) {
        return encoded_size(net::ByteView(value));
    } else if constexpr (std::is_same_v<R, BytesInto>) {
        return 4 + value.size;
    } else if constexpr (std::is_same_v<R, std::optional<std::string>> ||
                         std::is_same_v<R, std::optional<net::Bytes>> ||
                         std::is_same_v<R, std::optional<RemoteSealed>>) {
        // An empty optional counts 1; a present value adds its own size through a second
        // payload_size call, so a text whose encoded size is 10 gives 11.
        return 1 + (value ? payload_size(*value) : 0);
    } else if constexpr (std::is_same_v<R, std::vector<net::Bytes>>) {
        // An empty list counts 4, and each element then adds its own encoded size.
        size_t size = 4;
        for (const auto& bytes : value) size += encoded_size(net::ByteView(bytes));
        return size;
    } else if constexpr (std::is_same_v<R, ChatAnswer> || std::is_same_v<R, IdentityKeys> ||
                         std::is_same_v<R, RemoteSealed>) {
        return encoded_size(value);
    } else {
        return 0;
    }
}

// Left undefined on purpose of matching: only asio::awaitable has a type member, so an async row
// whose body returns anything else does not compile.
template <typename T>
struct AwaitableValue;
template <typename T, typename Executor>
struct AwaitableValue<asio::awaitable<T, Executor>> {
    using type = T;
};

// Holds the decoded arguments as members, so they last as long as the call object and can be used
// by acquire first and by the body later. Both virtual functions exist for every mode, but the
// body suits just one of them; if constexpr drops the other use, so a plain result is never
// awaited.
template <Mode M, Work W, auto Body, typename... Args>
class BoundCall final : public PreparedCall {
public:
    // A braced list reads the arguments in order.
    explicit BoundCall(WireReader& reader) : values_{Args::read(reader)...} {}

    void acquire() override { acquire_all(kIndices); }

    // Only NetError is caught, and the try block also covers the encoding of the result. Other
    // exceptions pass through to the caller.
    Message run() override {
        if constexpr (M != Mode::async) {
            using R = decltype(invoke(kIndices));
            try {
                if constexpr (std::is_void_v<R>) {
                    invoke(kIndices);
                    return WireWriter(Action::success).take();
                } else {
                    R value = invoke(kIndices);
                    // The size is taken before the value is moved into write_value. The added 1 is
                    // the action byte: a uint16_t result asks for 1 + 0 and lets the writer grow.
                    WireWriter out(Action::success, 1 + payload_size(value));
                    write_value(out, std::move(value));
                    return out.take();
                }
            } catch (const net::NetError& e) {
                return error_result(e.text());
            }
        } else {
            throw std::logic_error("not a function that runs on the calling thread");
        }
    }

    // The coroutine reaches the arguments through this, so the call object must stay alive until
    // the returned awaitable has finished.
    asio::awaitable<Message> run_task() override {
        if constexpr (M == Mode::async) {
            using R = typename AwaitableValue<decltype(invoke(kIndices))>::type;
            try {
                if constexpr (std::is_void_v<R>) {
                    // An asio awaitable starts when it is awaited, so for a coroutine body invoke
                    // only prepares it here, and hand_over decides by W where it runs.
                    co_await hand_over(W, invoke(kIndices));
                    co_return WireWriter(Action::success).take();
                } else {
                    R value = co_await hand_over(W, invoke(kIndices));
                    WireWriter out(Action::success, 1 + payload_size(value));
                    write_value(out, std::move(value));
                    co_return out.take();
                }
            } catch (const net::NetError& e) {
                co_return error_result(e.text());
            }
        } else {
            throw std::logic_error("not an asynchronous function");
        }
        // Not reached, since each branch above returns or throws. It keeps run_task a coroutine in
        // the other modes too, where the co_return statements above are discarded, so that the
        // logic_error appears on awaiting and not on calling.
        co_return Message();
    }

private:
    static constexpr auto kIndices = std::index_sequence_for<Args...>{};

    // The comma fold goes from left to right, and an exception from one argument leaves the later
    // ones without their acquire.
    template <size_t... I>
    void acquire_all(std::index_sequence<I...>) {
        (Args::acquire(std::get<I>(values_)), ...);
    }

    // C++ does not fix the order in which function arguments are evaluated, so no pass may depend
    // on another having run before it.
    template <size_t... I>
    auto invoke(std::index_sequence<I...>) {
        return Body(Args::pass(std::get<I>(values_))...);
    }

    // Reached by position and not by type, because a row may repeat a type, as
    // DeviceConnection_call does with two Text arguments.
    std::tuple<typename Args::Value...> values_;
};

// A plain function whose address fits in a constant entry, while callers see only PreparedCall. If
// reading an argument throws, no call object comes into being.
template <Mode M, Work W, auto Body, typename... Args>
std::unique_ptr<PreparedCall> decode_call(WireReader& reader) {
    return std::make_unique<BoundCall<M, W, Body, Args...>>(reader);
}

// Args cannot be deduced from Args::Value, so the caller spells them out; the indices are deduced
// from the sequence.
template <typename... Args, size_t... I>
void write_all(WireWriter& out, const std::tuple<typename Args::Value...>& values, std::index_sequence<I...>) {
    (Args::write(out, std::get<I>(values)), ...);
}

// The argument list is braced, so reading follows table order. finish comes before any writing, so
// a message with bytes left over yields nothing instead of a shortened copy. Only WireError
// becomes an empty result; other exceptions leave the function.
template <typename... Args>
std::optional<net::Bytes> round_trip(net::ByteView message) {
    WireReader reader(message);
    try {
        const std::tuple<typename Args::Value...> values{Args::read(reader)...};
        reader.finish();
        WireWriter out;
        write_all<Args...>(out, values, std::index_sequence_for<Args...>{});
        const Message encoded = out.take();
        return net::Bytes(encoded.data(), encoded.data() + encoded.size());
    } catch (const WireError&) {
        return std::nullopt;
    }
}

// The view argument types borrow the argument buffer, which only a synchronous call keeps.
template <typename A>
constexpr bool borrows_request = std::is_same_v<A, arg::TextView> || std::is_same_v<A, arg::BytesView>;

// The assertion stops a row that would leave a body with a view of a buffer already gone:
// derive_key may take BytesView because it is sync, while password_key runs on the pool and takes
// Bytes. The fold for the handle flag is false for an empty argument list, such as that of
// dht_running.
template <Mode M, Work W, auto Body, typename... Args>
constexpr FunctionEntry entry(std::string_view name) {
    static_assert(M == Mode::sync || !(borrows_request<Args> || ...), "a view argument outlives its request");
    return FunctionEntry{name, M, W, (Args::is_handle || ...), &decode_call<M, W, Body, Args...>, &round_trip<Args...>};
}

// These helpers set mode and work together, so a row cannot combine them wrongly; only async_fn
// leaves the choice of work to the row.
template <auto Body, typename... Args>
constexpr FunctionEntry sync_fn(std::string_view name) {
    return entry<Mode::sync, Work::caller, Body, Args...>(name);
}
template <Work W, auto Body, typename... Args>
constexpr FunctionEntry async_fn(std::string_view name) {
    return entry<Mode::async, W, Body, Args...>(name);
}
template <auto Body, typename... Args>
constexpr FunctionEntry pool_fn(std::string_view name) {
    return entry<Mode::pool, Work::pool, Body, Args...>(name);
}
// A pool job opens the stream; its producer then runs on "vorblen-net".
template <auto Body, typename... Args>
constexpr FunctionEntry stream_fn(std::string_view name) {
    return entry<Mode::stream, Work::net, Body, Args...>(name);
}

using namespace arg;
using Connection = Handle<DeviceConnection>;
using Server = Handle<HostServer>;

// In byte-wise order of the names: the position is the id.
constexpr FunctionEntry kTable[] = {
    sync_fn<&functions::DeviceConnection_address, Connection>("DeviceConnection_address"),
    async_fn<Work::net, &functions::DeviceConnection_call, Connection, Text, Text>("DeviceConnection_call"),
    stream_fn<&functions::DeviceConnection_chat_stream, Connection, Text, Bool, Sink>("DeviceConnection_chat_stream"),
    async_fn<Work::net, &functions::DeviceConnection_close, Connection>("DeviceConnection_close"),
    async_fn<Work::net, &functions::DeviceConnection_connect, Bytes, Text, Bytes, OptionalBytes>(
        "DeviceConnection_connect"),
    async_fn<Work::net, &functions::DeviceConnection_connect_first, Bytes, TextList, Bytes, Bytes>(
        "DeviceConnection_connect_first"),
    sync_fn<&functions::DeviceConnection_is_closed, Connection>("DeviceConnection_is_closed"),
    sync_fn<&functions::DeviceConnection_layers, Connection>("DeviceConnection_layers"),
    sync_fn<&functions::DeviceConnection_rtt_ms, Connection>("DeviceConnection_rtt_ms"),
    sync_fn<&functions::HostServer_close_pairing, Server>("HostServer_close_pairing"),
    sync_fn<&functions::HostServer_ipv6_port, Server>("HostServer_ipv6_port"),
    stream_fn<&functions::HostServer_notices, Server, Sink>("HostServer_notices"),
    sync_fn<&functions::HostServer_online_devices, Server>("HostServer_online_devices"),
    sync_fn<&functions::HostServer_open_pairing, Server, Text, U32>("HostServer_open_pairing"),
    sync_fn<&functions::HostServer_pairing_open, Server>("HostServer_pairing_open"),
    sync_fn<&functions::HostServer_partial, Server, I64, Text, Text>("HostServer_partial"),
    sync_fn<&functions::HostServer_port, Server>("HostServer_port"),
    sync_fn<&functions::HostServer_public_key, Server>("HostServer_public_key"),
    sync_fn<&functions::HostServer_queued, Server, I64, U32>("HostServer_queued"),
    sync_fn<&functions::HostServer_reply, Server, I64, U16, Text>("HostServer_reply"),
    sync_fn<&functions::HostServer_set_allowed, Server, BytesList>("HostServer_set_allowed"),
    async_fn<Work::net, &functions::HostServer_shutdown, Server>("HostServer_shutdown"),
    async_fn<Work::net, &functions::HostServer_start, Bytes, Text, BytesList, U16, OptionalBytes>("HostServer_start"),
    sync_fn<&functions::address_scope, Text>("address_scope"),
    sync_fn<&functions::derive_key, BytesView, BytesView, TextView>("derive_key"),
    async_fn<Work::dht, &functions::dht_lookup, Bytes>("dht_lookup"),
    async_fn<Work::dht, &functions::dht_publish, Sealed>("dht_publish"),
    sync_fn<&functions::dht_running>("dht_running"),
    sync_fn<&functions::dht_stop>("dht_stop"),
    async_fn<Work::net, &functions::find_host, Bytes, Text, U16>("find_host"),
    sync_fn<&functions::generate_identity>("generate_identity"),
    sync_fn<&functions::identity_public_key, BytesView>("identity_public_key"),
    sync_fn<&functions::is_sealed_file, BytesView>("is_sealed_file"),
    sync_fn<&functions::new_storage_key>("new_storage_key"),
    sync_fn<&functions::normalize_pairing_code, Text>("normalize_pairing_code"),
    sync_fn<&functions::open_file, BytesView, TextView, BytesView>("open_file"),
    async_fn<Work::net, &functions::pair_with_host, Bytes, Text, Text, Text>("pair_with_host"),
    pool_fn<&functions::password_key, Text, Bytes, U32>("password_key"),
    async_fn<Work::portmap, &functions::portmap_map, U16, U32>("portmap_map"),
    async_fn<Work::portmap, &functions::portmap_unmap, U16>("portmap_unmap"),
    sync_fn<&functions::remote_lookup_keys, Bytes, I64>("remote_lookup_keys"),
    sync_fn<&functions::remote_new_master>("remote_new_master"),
    sync_fn<&functions::remote_open, Bytes, Sealed, I64, OptionalI64>("remote_open"),
    sync_fn<&functions::remote_seal, Bytes, Candidates, I64, I64>("remote_seal"),
    sync_fn<&functions::remote_ticket, Bytes, Bytes, Bytes>("remote_ticket"),
    sync_fn<&functions::seal_file, BytesView, TextView, BytesView>("seal_file"),
    sync_fn<&functions::seal_file_legacy, BytesView, BytesView>("seal_file_legacy"),
    sync_fn<&functions::sealed_file_version, BytesView>("sealed_file_version"),
};

// Strictly less also rules out a duplicate name. Capitals sort before small letters, so
// HostServer_start precedes address_scope, and a prefix comes first, as DeviceConnection_connect
// does before DeviceConnection_connect_first.
constexpr bool names_strictly_ascending() {
    for (size_t i = 1; i < std::size(kTable); ++i) {
        if (!(kTable[i - 1].name < kTable[i].name)) return false;  // char_traits<char> compares as unsigned
    }
    return true;
}

constexpr size_t count_of(Mode mode) {
    return static_cast<size_t>(
        std::count_if(std::begin(kTable), std::end(kTable), [mode](const FunctionEntry& e) { return e.mode == mode; }));
}

// An async row may use any work except caller and pool, which belong to the sync and pool modes;
// the other three modes each allow exactly one.
constexpr bool work_fits_mode() {
    for (const auto& e : kTable) {
        const bool fits = e.mode == Mode::sync     ? e.work == Work::caller
                          : e.mode == Mode::pool   ? e.work == Work::pool
                          : e.mode == Mode::stream ? e.work == Work::net
                                                   : e.work != Work::caller && e.work != Work::pool;
        if (!fits) return false;
    }
    return true;
}

// A new row needs kFunctionCount and the count of its mode raised, here 33 + 12 + 1 + 2 = 48. It
// also shifts the id of every row after it: a name placed between dht_stop and find_host moves
// find_host and all later ones up by one.
static_assert(std::size(kTable) == kFunctionCount);
static_assert(names_strictly_ascending(), "ids follow the byte-wise order of the names");
static_assert(count_of(Mode::sync) == 33 && count_of(Mode::async) == 12 && count_of(Mode::pool) == 1 &&
              count_of(Mode::stream) == 2);
static_assert(work_fits_mode());

}  // namespace

// The span points at a constant with static storage, so it and its entries stay valid for the
// whole run.
std::span<const FunctionEntry> function_table() {
    return kTable;
}

// Ids start at 1 and the array at 0: id 1 gives DeviceConnection_address and id 48
// sealed_file_version. The range test comes first, so zero and negative ids never index the array.
const FunctionEntry* function_entry(int32_t id) {
    if (id < 1 || id > kFunctionCount) return nullptr;
    return &kTable[id - 1];
}

// Searches row by row for an exact match and adds 1 to the index, so DeviceConnection_call at
// index 1 gives 2. The 0 for an unknown name is an id that function_entry answers with nullptr.
int32_t function_id(std::string_view name) {
    const auto it =
        std::find_if(std::begin(kTable), std::end(kTable), [name](const FunctionEntry& e) { return e.name == name; });
    return it == std::end(kTable) ? 0 : static_cast<int32_t>(it - std::begin(kTable)) + 1;
}

}  // namespace vorblen::ffi
