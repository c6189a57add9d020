/*
 * Turns typed calls into messages for the native library and turns its answers back into values or
 * exceptions. Most methods build a CallArguments and pass it to callSync or callAsync; the
 * streaming ones pass an encoding lambda to callStream, which builds it itself. Synchronous
 * results, one-shot replies and a stream call's own answer go through decodeAnswer, while stream
 * items go through deliverItem. The helpers look up the dispatch export and open the ports before
 * handOver(), because from then on the buffer and the handle references belong to the library. The
 * compiler cannot check that an argument order or a decoder fits its function id, so the three
 * must be changed together.
 */
#include "app/bridge/native_lib_api.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "app/bridge/native_exception.h"
#include "app/bridge/native_handles.h"
#include "app/bridge/native_lib.h"
#include "app/bridge/reply_ports.h"
#include "app/bridge/wire_reader.h"
#include "app/bridge/wire_writer.h"
#include "app/core/async/completer.h"
#include "app/core/async/detach.h"
#include "app/core/errors.h"

namespace vorblen {
namespace {

using namespace native_function;

// The exports take capacity and length as int32_t, so one call carries at most 2147483647 bytes of
// encoded arguments.
constexpr int32_t kMaxCapacity = std::numeric_limits<int32_t>::max();

// Whether the function reports errors, that is, whether an error answer has a decoder.
enum class Errors { none, native };

// The value of a function without result.
struct Nothing {};

// Runs the given function when the scope ends, by return or by exception. It runs inside a
// destructor, so a function that throws would terminate the process.
template <typename F>
class ScopeExit {
public:
    explicit ScopeExit(F f) : m_f(std::move(f)) {}
    ~ScopeExit() { m_f(); }
    // A copy would run the function a second time, which for callSync would mean freeing one
    // result twice.
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

private:
    F m_f;
};

// The bytes an encoding would write, counted without writing them.
class ArgumentCount final : public WireSink {
public:
    void append(std::string_view bytes) override {
        // The sum is kept in 64 bits so that it can pass the limit without wrapping: 2147483000
        // bytes counted plus 1000 more gives 2147484000, which the next check rejects.
        m_total += static_cast<int64_t>(bytes.size());
        if (m_total > kMaxCapacity) {
            throw RangeError(QStringLiteral("%1 bytes of arguments do not fit one call").arg(m_total));
        }
    }
    // The narrowing loses nothing, since append() throws as soon as the sum exceeds kMaxCapacity.
    int32_t total() const { return static_cast<int32_t>(m_total); }

private:
    int64_t m_total = 0;
};

// The argument buffer: library memory of exactly the arguments' length, ours until the call
// hands it over, given back through vec_u8_free otherwise.
class ArgumentBuffer final : public WireSink {
public:
    // What the dispatchers take: the pointer, the allocated size and the bytes written. The
    // capacity travels along because the memory is given back by pointer and capacity, as in the
    // destructor below.
    struct Handed {
        uint8_t* data;
        int32_t capacity;
        int32_t length;
    };

    // The free function is resolved before anything is allocated, so a library that lacks it fails
    // here with no buffer left over.
    ArgumentBuffer(NativeBinding& binding, int32_t capacity) : m_free(binding.vecU8Free()) {
        const auto make = binding.vecU8New();
        m_data = make(capacity);
        // This holds for capacity 0 too: a call without arguments still needs a non-null pointer
        // from vec_u8_new.
        if (!m_data) {
            throw StateError(QStringLiteral("The native library could not allocate an argument buffer"));
        }
        m_capacity = capacity;
    }
    ~ArgumentBuffer() {
        // Null after handOver(), when the library has the memory. The capacity goes back rather
        // than the written length, so a buffer whose encoding stopped halfway is returned at its
        // full size.
        if (m_data) m_free(m_data, m_capacity);
    }
    ArgumentBuffer(const ArgumentBuffer&) = delete;
    ArgumentBuffer& operator=(const ArgumentBuffer&) = delete;

    void append(std::string_view bytes) override {
        // An empty view may carry a null pointer, which memcpy must not be given even for a length
        // of 0.
        if (bytes.empty()) return;
        // The second pass of one encoding writes what the first counted; anything else is a bug.
        if (bytes.size() > static_cast<size_t>(m_capacity - m_length)) {
            throw StateError(QStringLiteral("Arguments outgrew the length counted for them"));
        }
        // The check above keeps m_length at or below m_capacity, so the subtraction there cannot
        // go negative. With capacity 12 and length 8, 4 bytes still fit and 5 throw before
        // anything is written.
        std::memcpy(m_data + m_length, bytes.data(), bytes.size());
        m_length += static_cast<int32_t>(bytes.size());
    }

    Handed handOver() {
        const Handed handed{m_data, m_capacity, m_length};
        // Clearing the pointer is what stops the destructor from freeing memory that the library
        // now owns. Call this once: a second call would return null with the old sizes.
        m_data = nullptr;
        return handed;
    }

private:
    decltype(&::vec_u8_free) m_free;
    uint8_t* m_data = nullptr;
    int32_t m_capacity = 0;
    int32_t m_length = 0;
};

// The arguments of one call: the buffer, and the handle references taken for it, which are given
// back when the call is never made. The encoding runs twice: once to count its bytes, taking no
// reference and no library memory (an argument too long fails there, before anything is called),
// then into a buffer of exactly that length, so that a payload is copied once and never regrown.
class CallArguments {
public:
    template <typename Encode>
    CallArguments(NativeBinding& binding, NativeLibWire& wire, const Encode& encode) : m_wire(wire) {
        ArgumentCount count;
        {
            WireWriter counter(count);
            m_out = &counter;
            encode(*this);
        }
        // Switches receiver() from writing the id alone to taking a reference as well. It has to
        // stand between the two passes, or the references would be taken twice or not at all.
        m_counted = true;
        m_buffer.emplace(binding, count.total());
        m_writer.emplace(*m_buffer);
        // Until here m_out still points at the counter, which ended with its block, so it must be
        // redirected before the second pass writes.
        m_out = &*m_writer;
        encode(*this);
    }
    ~CallArguments() {
        // Empty once handOver() has run, so this gives back references just for a call that was
        // never dispatched, for example when an export lookup or the opening of a port threw.
        for (const auto& taken : m_taken) taken.release(taken.id);
    }
    // m_out points into this object's own m_writer, so a copy would write through the original,
    // and both would release the same references.
    CallArguments(const CallArguments&) = delete;
    CallArguments& operator=(const CallArguments&) = delete;

    WireWriter& out() { return *m_out; }

    WireWriter& receiver(const DeviceConnectionImpl& connection) {
        // Both exports are looked up as arguments, hence already in the counting pass: a missing
        // one throws before a reference has been taken.
        return receiver(connection.handleId(), m_wire.retainDeviceConnection(), m_wire.releaseDeviceConnection());
    }
    WireWriter& receiver(const HostServerImpl& server) {
        return receiver(server.handleId(), m_wire.retainHostServer(), m_wire.releaseHostServer());
    }

    // From here on the library owns the buffer and the references.
    ArgumentBuffer::Handed handOver() {
        m_taken.clear();
        return m_buffer->handOver();
    }

private:
    struct Taken {
        ReleaseHandle release;
        uint64_t id;
    };

    WireWriter& receiver(uint64_t id, ReleaseHandle retain, ReleaseHandle release) {
        if (m_counted) {
            // Recorded before it is taken: if growing the vector throws, no reference exists yet
            // that nobody would release.
            m_taken.push_back({release, id});
            retain(static_cast<uintptr_t>(id));
        }
        return m_out->handle(id);
    }

    NativeLibWire& m_wire;
    // The buffer is declared before the writer that writes into it, so the writer is destroyed
    // first.
    std::optional<ArgumentBuffer> m_buffer;
    std::optional<WireWriter> m_writer;
    WireWriter* m_out = nullptr;
    bool m_counted = false;
    std::vector<Taken> m_taken;
};

// Bytes as hex pairs separated by spaces, so the two bytes 1 and 255 read "01 ff".
QString hexBytes(std::string_view bytes) {
    return QString::fromLatin1(QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())).toHex(' '));
}

// Error and panic payloads are an encoded text, not bare characters, so they are read by the wire
// reader before the conversion from UTF-8.
QString payloadText(std::string_view payload) {
    return QString::fromStdString(decodePayload<&WireReader::text>(payload));
}

// The action table.
template <typename Decode>
std::invoke_result_t<Decode, WireReader&> decodeAnswer(std::string_view message, const Decode& decode, Errors errors) {
    // Splits the message into its action and payload. The payload is decoded further down while
    // the message is still held by the caller.
    const ResultMessage answer = readResultMessage(message);
    switch (answer.action) {
        case ResultAction::success:
            return decodePayload(answer.payload, decode);
        case ResultAction::error:
            if (errors == Errors::none) {
                throw FormatError(QStringLiteral("An error message arrived for a function that reports none, and "
                                                 "there is no decoder for it: [%1]")
                                      .arg(hexBytes(answer.payload)));
            }
            throw NativeException(payloadText(answer.payload));
        case ResultAction::panic:
            throw NativePanic(payloadText(answer.payload));
        case ResultAction::endOfStream:
            break;  // only a stream's own port may end
    }
    // Reached by an end-of-stream action, since the answers handled here belong to a single call.
    throw UnsupportedError(QStringLiteral("Unsupported message (action=%1)").arg(static_cast<int>(answer.action)));
}

template <typename Decode>
std::invoke_result_t<Decode, WireReader&> callSync(NativeBinding& binding, int32_t id, CallArguments& args,
                                                   const Decode& decode, Errors errors) {
    // Both exports are resolved while `args` still owns everything. Were free_sync_result looked
    // up after the dispatch, a failure there would leave the result unreleased.
    const auto dispatch = binding.dispatchSync();
    const auto release = binding.freeSyncResult();
    const ArgumentBuffer::Handed handed = args.handOver();
    const VorblenSyncResult result = dispatch(id, handed.data, handed.capacity, handed.length);
    // Set up before the checks so that the result is released on each way out, also when it is
    // rejected or its decoding throws. The decoded return value is built before this runs, so the
    // decoder can still read the library's memory.
    const ScopeExit released([&] { release(result); });
    // An answer without bytes has no action to read, so it is reported as a panic with the
    // function id instead of being passed to decodeAnswer.
    if (result.ptr == nullptr || result.len <= 0) {
        throw NativePanic(QStringLiteral("EXECUTE_SYNC_ABORT dispatch_sync(%1) answered no result message").arg(id));
    }
    return decodeAnswer(std::string_view(reinterpret_cast<const char*>(result.ptr), static_cast<size_t>(result.len)),
                        decode, errors);
}

// Dispatches at once; the task completes with the answer of the one-shot port.
template <typename T, typename Decode>
QCoro::Task<T> callAsync(NativeBinding& binding, ReplyPorts& ports, int32_t id, CallArguments& args, Decode decode,
                         Errors errors) {
    const auto dispatch = binding.dispatchAsync();
    Completer<T> completer;
    QCoro::Task<T> answer = completer.future();
    // Opened before the dispatch, which needs its number. The callback holds its own copies of the
    // completer and the decoder because it can run after this function has returned.
    const int64_t port = ports.openOnce([completer, decode, errors](std::string_view message) mutable {
        try {
            if constexpr (std::is_void_v<T>) {
                decodeAnswer(message, decode, errors);
                completer.complete();
            } else {
                completer.complete(decodeAnswer(message, decode, errors));
            }
        } catch (...) {
            // Covers native errors, panics and payloads that do not decode: they all become the
            // task's error and do not escape into the code that delivers port messages.
            completer.completeError(std::current_exception());
        }
    });
    // Opening the port may throw, and until this line `args` would then still clean up. From here
    // to the dispatch nothing throws.
    const ArgumentBuffer::Handed handed = args.handOver();
    dispatch(id, port, handed.data, handed.capacity, handed.length);
    return answer;
}

// One stream's receiving end: its producer and its port.
template <typename Item>
struct Sink {
    StreamProducer<Item> producer;
    int64_t port = 0;
};

template <typename Item, typename DecodeItem>
void deliverItem(Sink<Item>& sink, ReplyPorts& ports, std::string_view message, const DecodeItem& decodeItem) {
    // Assumed ended until an item has been decoded and added, so an exception on the way also
    // closes the port.
    bool ended = true;
    try {
        const ResultMessage item = readResultMessage(message);
        switch (item.action) {
            case ResultAction::success:
                sink.producer.add(decodePayload(item.payload, decodeItem));
                ended = false;
                break;
            case ResultAction::error:
                // Unlike in decodeAnswer, an error is not thrown but given to the listener as the
                // stream's last event.
                sink.producer.fail(NativeException(payloadText(item.payload)));
                break;
            case ResultAction::endOfStream:
                sink.producer.close();
                break;
            case ResultAction::panic:
                sink.producer.fail(NativePanic(payloadText(item.payload)));
                break;
        }
    } catch (...) {
        sink.producer.fail(std::current_exception());  // an item that does not decode ends the stream
    }
    // A closed port makes the library's next post fail: it learns that nobody listens.
    if (ended) ports.close(sink.port);
}

// Opens the sink's port first, then encodes (the receiver and arguments by `encode`, then the
// port's number as decimal text) and dispatches. The call's own answer carries no value: a
// failure of it goes to the unhandled-error sink under `context`.
template <typename Item, typename DecodeItem, typename Encode>
Stream<Item> callStream(NativeBinding& binding, NativeLibWire& wire, ReplyPorts& ports, int32_t id, QString context,
                        DecodeItem decodeItem, Encode encode) {
    // Resolved before a port exists, so a missing export needs no clean-up.
    const auto dispatch = binding.dispatchAsync();
    auto sink = std::make_shared<Sink<Item>>();
    Stream<Item> stream = sink->producer.stream();
    ReplyPorts* at = &ports;
    // The callback owns the sink through the shared pointer, so the sink outlives this function.
    // `at` is a plain pointer, so the reply ports have to outlive the callbacks.
    sink->port =
        ports.open([sink, at, decodeItem](std::string_view message) { deliverItem(*sink, *at, message, decodeItem); });
    // The cancel handler below captures this number and not the sink: the producer that stores the
    // handler lives inside the sink, which would then keep itself alive.
    const int64_t sinkPort = sink->port;
    // Closed at once, not at the next item: a notice taken and dropped would leave its device
    // without an answer, where a failed post makes the host refuse it.
    sink->producer.setOnCancel([at, sinkPort] { at->close(sinkPort); });
    try {
        // Made once outside the lambda so that both passes write the same text; port 42 is sent as
        // the text "42", after the call's own arguments.
        const std::string portText = std::to_string(sinkPort);
        CallArguments args(binding, wire, [&](CallArguments& to) {
            encode(to);
            to.out().text(portText);
        });
        // A second port, separate from the sink's: it takes the one answer to the call itself. The
        // context is copied in, since that answer can arrive after this function has returned.
        const int64_t reply = ports.openOnce([context](std::string_view message) {
            try {
                decodeAnswer(
                    message, [](WireReader&) { return Nothing{}; }, Errors::native);
            } catch (...) {
                // The stream may already be in use by then and the caller has no task to await, so
                // there is no one else to hand this failure to.
                reportUnhandledError(context, std::current_exception());
            }
        });
        const ArgumentBuffer::Handed handed = args.handOver();
        dispatch(id, reply, handed.data, handed.capacity, handed.length);
    } catch (...) {
        // Encoding, allocating or opening the reply port failed, so the library never learnt the
        // sink's number and no end message would come to close it. The caller gets the exception
        // and no stream.
        ports.close(sinkPort);
        throw;
    }
    return stream;
}

// Decoders of the results.
constexpr auto kNothing = [](WireReader&) { return Nothing{}; };
// These decoders capture nothing, so they can be copied into a port callback and outlive the call.
// Their width and order of reads must match what the function answers.
constexpr auto kBool = [](WireReader& reader) { return reader.boolean(); };
constexpr auto kU8 = [](WireReader& reader) { return reader.u8(); };
constexpr auto kU16 = [](WireReader& reader) { return reader.u16(); };
constexpr auto kU32 = [](WireReader& reader) { return reader.u32(); };
constexpr auto kText = [](WireReader& reader) { return reader.text(); };
// Results of kText and kBytes both end up in std::string, so the compiler does not notice when a
// method names the wrong one.
constexpr auto kBytes = [](WireReader& reader) { return reader.bytes(); };
constexpr auto kOptionalU16 = [](WireReader& reader) { return reader.optional<&WireReader::u16>(); };
constexpr auto kOptionalText = [](WireReader& reader) { return reader.optional<&WireReader::text>(); };
constexpr auto kBytesList = [](WireReader& reader) { return reader.list<&WireReader::bytes>(); };
constexpr auto kChatAnswer = [](WireReader& reader) { return reader.chatAnswer(); };
constexpr auto kChatChunk = [](WireReader& reader) { return reader.chatChunk(); };
constexpr auto kHostNotice = [](WireReader& reader) { return reader.hostNotice(); };
constexpr auto kOnlineDevices = [](WireReader& reader) { return reader.list<&WireReader::onlineDevice>(); };
constexpr auto kIdentityKeys = [](WireReader& reader) { return reader.identityKeys(); };
constexpr auto kRemoteSealed = [](WireReader& reader) { return reader.remoteSealed(); };
constexpr auto kOptionalRemoteSealed = [](WireReader& reader) { return reader.optional<&WireReader::remoteSealed>(); };
constexpr auto kCandidates = [](WireReader& reader) { return reader.list<&WireReader::remoteCandidate>(); };
constexpr auto kRouterMapping = [](WireReader& reader) { return reader.routerMapping(); };
constexpr auto kScope = [](WireReader& reader) { return reader.addressScope(); };

// A new handle owns the reference that came with it from the moment it is read: dropped
// unawaited, or failing the rest of the decoding, it is released.
auto connectionResult(NativeLibWire& wire) {
    // The capture refers to the wire object itself, not to the parameter, so it stays valid after
    // this function returns. The wire must still exist when the answer is decoded, which for the
    // asynchronous calls is later.
    return [&wire](WireReader& reader) -> std::shared_ptr<DeviceConnection> {
        const ReleaseHandle release = wire.releaseDeviceConnection();
        return std::make_shared<DeviceConnectionImpl>(reader.handle(), release);
    };
}

auto serverResult(NativeLibWire& wire) {
    return [&wire](WireReader& reader) -> std::shared_ptr<HostServer> {
        const ReleaseHandle release = wire.releaseHostServer();
        return std::make_shared<HostServerImpl>(reader.handle(), release);
    };
}

}  // namespace

// The reference is borrowed from the shared pointer that NativeLib keeps and does not extend the
// object's life. A null API object is reported here rather than at the first call through it.
NativeLibApi& nativeApi() {
    const std::shared_ptr<NativeLibApi>& api = NativeLib::instance().api();  // the StateError before init
    if (!api) {
        throw StateError(QStringLiteral("The native bridge has no API object"));
    }
    return *api;
}

// Keeps references only, so the binding, the wire and the reply ports must outlive this object.
NativeLibApiImpl::NativeLibApiImpl(NativeBinding& binding, NativeLibWire& wire, ReplyPorts& ports)
    : m_binding(binding), m_wire(wire), m_ports(ports) {}

// net: DeviceConnection

std::string NativeLibApiImpl::apiNetDeviceConnectionAddress(DeviceConnectionImpl& connection) {
    CallArguments args(m_binding, m_wire, [&](CallArguments& to) { to.receiver(connection); });
    // With Errors::none an error answer becomes a FormatError, not a NativeException; a panic is
    // still thrown as NativePanic.
    return callSync(m_binding, kDeviceConnectionAddress, args, kText, Errors::none);
}

QCoro::Task<ChatAnswer> NativeLibApiImpl::apiNetDeviceConnectionCall(DeviceConnectionImpl& connection,
                                                                     const HostCall& call) {
    // `call` is read in full before the task is returned, so it may be a temporary even when the
    // task is awaited later.
    CallArguments args(m_binding, m_wire,
                       [&](CallArguments& to) { to.receiver(connection).text(call.method).text(call.body); });
    return callAsync<ChatAnswer>(m_binding, m_ports, kDeviceConnectionCall, args, kChatAnswer, Errors::native);
}

Stream<ChatChunk> NativeLibApiImpl::apiNetDeviceConnectionChatStream(DeviceConnectionImpl& connection,
                                                                     std::string_view body, bool stream) {
    // The lambda's references are used only while callStream runs, so `body` need not outlive this
    // call. The port number follows `stream` as the last argument.
    return callStream<ChatChunk>(m_binding, m_wire, m_ports, kDeviceConnectionChatStream,
                                 QStringLiteral("DeviceConnection.chatStream"), kChatChunk,
                                 [&](CallArguments& args) { args.receiver(connection).text(body).boolean(stream); });
}

QCoro::Task<> NativeLibApiImpl::apiNetDeviceConnectionClose(DeviceConnectionImpl& connection) {
    CallArguments args(m_binding, m_wire, [&](CallArguments& to) { to.receiver(connection); });
    // The answer has no value, but the task still waits for it and fails with the NativeException
    // or NativePanic it may carry.
    return callAsync<void>(m_binding, m_ports, kDeviceConnectionClose, args, kNothing, Errors::native);
}

QCoro::Task<std::shared_ptr<DeviceConnection>> NativeLibApiImpl::apiNetDeviceConnectionConnect(const ConnectArgs& a) {
    CallArguments args(m_binding, m_wire, [&](CallArguments& to) {
        // The ticket is encoded as an optional here, so leaving it out is different from sending
        // an empty one.
        to.out().bytes(a.identity).text(a.address).bytes(a.hostKey).optional<&WireWriter::bytes>(a.ticket);
    });
    return callAsync<std::shared_ptr<DeviceConnection>>(m_binding, m_ports, kDeviceConnectionConnect, args,
                                                        connectionResult(m_wire), Errors::native);
}

QCoro::Task<std::shared_ptr<DeviceConnection>> NativeLibApiImpl::apiNetDeviceConnectionConnectFirst(
    const ConnectFirstArgs& a) {
    CallArguments args(m_binding, m_wire, [&](CallArguments& to) {
        // Differs from the single connect in two encodings: a list of addresses stands where one
        // address did, and the ticket is plain bytes, not an optional. The two lambdas are
        // therefore not interchangeable.
        to.out().bytes(a.identity).list<&WireWriter::text>(a.addresses).bytes(a.hostKey).bytes(a.ticket);
    });
    return callAsync<std::shared_ptr<DeviceConnection>>(m_binding, m_ports, kDeviceConnectionConnectFirst, args,
                                                        connectionResult(m_wire), Errors::native);
}

bool NativeLibApiImpl::apiNetDeviceConnectionIsClosed(DeviceConnectionImpl& connection) {
    CallArguments args(m_binding, m_wire, [&](CallArguments& to) { to.receiver(connection); });
    return callSync(m_binding, kDeviceConnectionIsClosed, args, kBool, Errors::none);
}

uint8_t NativeLibApiImpl::apiNetDeviceConnectionLayers(DeviceConnectionImpl& connection) {
    CallArguments args(m_binding, m_wire, [&](CallArguments& to) { to.receiver(connection); });
    return callSync(m_binding, kDeviceConnectionLayers, args, kU8, Errors::none);
}

uint32_t NativeLibApiImpl::apiNetDeviceConnectionRttMs(DeviceConnectionImpl& connection) {
    CallArguments args(m_binding, m_wire, [&](CallArguments& to) { to.receiver(connection); });
    return callSync(m_binding, kDeviceConnectionRttMs, args, kU32, Errors::none);
}

// net: HostServer

void NativeLibApiImpl::apiNetHostServerClosePairing(HostServerImpl& server) {
    CallArguments args(m_binding, m_wire, [&](CallArguments& to) { to.receiver(server); });
    // The returned Nothing is dropped, but the answer is still decoded, so a panic in the library
    // reaches the caller as an exception.
    callSync(m_binding, kHostServerClosePairing, args, kNothing, Errors::none);
}

std::optional<uint16_t> NativeLibApiImpl::apiNetHostServerIpv6Port(HostServerImpl& server) {
    CallArguments args(m_binding, m_wire, [&](CallArguments& to) { to.receiver(server); });
    // An absent port comes back as nullopt, which stays distinct from a port number of 0.
    return callSync(m_binding, kHostServerIpv6Port, args, kOptionalU16, Errors::none);
}

Stream<HostNotice> NativeLibApiImpl::apiNetHostServerNotices(HostServerImpl& server) {
    // The server handle is the one argument given here; callStream adds the port number after it.
    // Cancelling the stream closes that port without waiting for another notice.
    return callStream<HostNotice>(m_binding, m_wire, m_ports, kHostServerNotices, QStringLiteral("HostServer.notices"),
                                  kHostNotice, [&](CallArguments& args) { args.receiver(server); });
}

std::vector<OnlineDevice> NativeLibApiImpl::apiNetHostServerOnlineDevices(HostServerImpl& server) {
    CallArguments args(m_binding, m_wire, [&](CallArguments& to) { to.receiver(server); });
    return callSync(m_binding, kHostServerOnlineDevices, args, kOnlineDevices, Errors::none);
}

void NativeLibApiImpl::apiNetHostServerOpenPairing(HostServerImpl& server, std::string_view code,
                                                   uint32_t lifetimeSecs) {
    CallArguments args(m_binding, m_wire, [&](CallArguments& to) { to.receiver(server).text(code).u32(lifetimeSecs); });
    callSync(m_binding, kHostServerOpenPairing, args, kNothing, Errors::none);
}

void NativeLibApiImpl::apiNetHostServerPartial(HostServerImpl& server, const HostPartial& partial) {
    CallArguments args(m_binding, m_wire, [&](CallArguments& to) {
        // Content and reasoning are two texts in a row, so swapping them would compile and encode
        // to the same length.
        to.receiver(server).i64(partial.id).text(partial.content).text(partial.reasoning);
    });
    callSync(m_binding, kHostServerPartial, args, kNothing, Errors::none);
}

uint16_t NativeLibApiImpl::apiNetHostServerPort(HostServerImpl& server) {
    CallArguments args(m_binding, m_wire, [&](CallArguments& to) { to.receiver(server); });
    // Reports errors, unlike the IPv6 port above, so callers must expect a NativeException here.
    return callSync(m_binding, kHostServerPort, args, kU16, Errors::native);
}

std::string NativeLibApiImpl::apiNetHostServerPublicKey(HostServerImpl& server) {
    CallArguments args(m_binding, m_wire, [&](CallArguments& to) { to.receiver(server); });
    return callSync(m_binding, kHostServerPublicKey, args, kBytes, Errors::none);
}

void NativeLibApiImpl::apiNetHostServerQueued(HostServerImpl& server, const HostQueued& queued) {
    CallArguments args(m_binding, m_wire,
                       [&](CallArguments& to) { to.receiver(server).i64(queued.id).u32(queued.position); });
    callSync(m_binding, kHostServerQueued, args, kNothing, Errors::none);
}

void NativeLibApiImpl::apiNetHostServerReply(HostServerImpl& server, const HostReply& reply) {
    CallArguments args(m_binding, m_wire, [&](CallArguments& to) {
        // The status goes out as 16 bits between the 64-bit id and the body, in the order the
        // library reads them.
        to.receiver(server).i64(reply.id).u16(reply.status).text(reply.body);
    });
    callSync(m_binding, kHostServerReply, args, kNothing, Errors::none);
}

void NativeLibApiImpl::apiNetHostServerSetAllowed(HostServerImpl& server, std::span<const std::string> keys) {
    CallArguments args(m_binding, m_wire,
                       [&](CallArguments& to) { to.receiver(server).list<&WireWriter::bytes>(keys); });
    callSync(m_binding, kHostServerSetAllowed, args, kNothing, Errors::native);
}

QCoro::Task<> NativeLibApiImpl::apiNetHostServerShutdown(HostServerImpl& server) {
    // The call carries its own reference to the server, so the caller's handle object can be
    // dropped while the shutdown is pending.
    CallArguments args(m_binding, m_wire, [&](CallArguments& to) { to.receiver(server); });
    return callAsync<void>(m_binding, m_ports, kHostServerShutdown, args, kNothing, Errors::native);
}

QCoro::Task<std::shared_ptr<HostServer>> NativeLibApiImpl::apiNetHostServerStart(const HostServerStartArgs& a) {
    CallArguments args(m_binding, m_wire, [&](CallArguments& to) {
        // The order of this chain is the message layout. `bind` and the two byte strings around it
        // would be accepted in another order by the compiler, but read as the wrong fields.
        to.out()
            .bytes(a.identity)
            .text(a.bind)
            .list<&WireWriter::bytes>(a.allowed)
            .u16(a.discoveryPort)
            .optional<&WireWriter::bytes>(a.remoteMaster);
    });
    return callAsync<std::shared_ptr<HostServer>>(m_binding, m_ports, kHostServerStart, args, serverResult(m_wire),
                                                  Errors::native);
}

// net

QCoro::Task<std::optional<std::string>> NativeLibApiImpl::apiNetFindHost(const FindHostArgs& a) {
    CallArguments args(m_binding, m_wire,
                       [&](CallArguments& to) { to.out().bytes(a.hostKey).text(a.lastAddress).u16(a.discoveryPort); });
    // Nothing found is a successful answer and gives nullopt; a search that failed gives a
    // NativeException instead.
    return callAsync<std::optional<std::string>>(m_binding, m_ports, kFindHost, args, kOptionalText, Errors::native);
}

IdentityKeys NativeLibApiImpl::apiNetGenerateIdentity() {
    // An empty encoding counts 0 bytes, so the buffer is requested with capacity 0 and dispatched
    // with length 0; the same path serves calls with and without arguments.
    CallArguments args(m_binding, m_wire, [](CallArguments&) {});
    return callSync(m_binding, kGenerateIdentity, args, kIdentityKeys, Errors::native);
}

std::string NativeLibApiImpl::apiNetIdentityPublicKey(std::string_view identity) {
    CallArguments args(m_binding, m_wire, [&](CallArguments& to) { to.out().bytes(identity); });
    return callSync(m_binding, kIdentityPublicKey, args, kBytes, Errors::native);
}

std::string NativeLibApiImpl::apiNetNormalizePairingCode(std::string_view code) {
    CallArguments args(m_binding, m_wire, [&](CallArguments& to) { to.out().text(code); });
    return callSync(m_binding, kNormalizePairingCode, args, kText, Errors::none);
}

QCoro::Task<std::string> NativeLibApiImpl::apiNetPairWithHost(const PairWithHostArgs& a) {
    CallArguments args(m_binding, m_wire, [&](CallArguments& to) {
        to.out().bytes(a.identity).text(a.address).text(a.code).text(a.deviceName);
    });
    // The result is raw bytes, not text, so it must not be converted as UTF-8.
    return callAsync<std::string>(m_binding, m_ports, kPairWithHost, args, kBytes, Errors::native);
}

// remote

AddressScope NativeLibApiImpl::apiRemoteAddressScope(std::string_view address) {
    CallArguments args(m_binding, m_wire, [&](CallArguments& to) { to.out().text(address); });
    return callSync(m_binding, kAddressScope, args, kScope, Errors::native);
}

std::vector<std::string> NativeLibApiImpl::apiRemoteRemoteLookupKeys(std::string_view ticket, int64_t now) {
    // The time comes from the caller; no clock is read here, so the same inputs encode to the same
    // message.
    CallArguments args(m_binding, m_wire, [&](CallArguments& to) { to.out().bytes(ticket).i64(now); });
    return callSync(m_binding, kRemoteLookupKeys, args, kBytesList, Errors::native);
}

std::string NativeLibApiImpl::apiRemoteRemoteNewMaster() {
    CallArguments args(m_binding, m_wire, [](CallArguments&) {});
    return callSync(m_binding, kRemoteNewMaster, args, kBytes, Errors::native);
}

std::vector<RemoteCandidate> NativeLibApiImpl::apiRemoteRemoteOpen(const RemoteOpenArgs& a) {
    CallArguments args(m_binding, m_wire, [&](CallArguments& to) {
        // An absent last sequence is encoded differently from 0, so the caller can say that it has
        // none yet.
        to.out().bytes(a.ticket).remoteSealed(a.record).i64(a.now).optional<&WireWriter::i64>(a.lastSequence);
    });
    return callSync(m_binding, kRemoteOpen, args, kCandidates, Errors::native);
}

RemoteSealed NativeLibApiImpl::apiRemoteRemoteSeal(const RemoteSealArgs& a) {
    CallArguments args(m_binding, m_wire, [&](CallArguments& to) {
        // Expiry and sequence are adjacent 64-bit numbers: swapped, they would pass both the
        // compiler and the length check of the buffer.
        to.out().bytes(a.ticket).list<&WireWriter::remoteCandidate>(a.candidates).i64(a.expiry).i64(a.sequence);
    });
    return callSync(m_binding, kRemoteSeal, args, kRemoteSealed, Errors::native);
}

std::string NativeLibApiImpl::apiRemoteRemoteTicket(const RemoteTicketArgs& a) {
    CallArguments args(m_binding, m_wire,
                       [&](CallArguments& to) { to.out().bytes(a.master).bytes(a.hostKey).bytes(a.deviceKey); });
    return callSync(m_binding, kRemoteTicket, args, kBytes, Errors::native);
}

// dht

QCoro::Task<std::optional<RemoteSealed>> NativeLibApiImpl::apiDhtDhtLookup(std::string_view lookupKey) {
    CallArguments args(m_binding, m_wire, [&](CallArguments& to) { to.out().bytes(lookupKey); });
    // Three outcomes reach the caller: a record, nullopt for a successful answer without one, and
    // an exception.
    return callAsync<std::optional<RemoteSealed>>(m_binding, m_ports, kDhtLookup, args, kOptionalRemoteSealed,
                                                  Errors::native);
}

QCoro::Task<uint32_t> NativeLibApiImpl::apiDhtDhtPublish(const RemoteSealed& record) {
    CallArguments args(m_binding, m_wire, [&](CallArguments& to) { to.out().remoteSealed(record); });
    return callAsync<uint32_t>(m_binding, m_ports, kDhtPublish, args, kU32, Errors::native);
}

void NativeLibApiImpl::apiDhtDhtStop() {
    CallArguments args(m_binding, m_wire, [](CallArguments&) {});
    // Synchronous, so the library's answer has been received by the time this returns.
    callSync(m_binding, kDhtStop, args, kNothing, Errors::none);
}

// portmap

QCoro::Task<RouterMapping> NativeLibApiImpl::apiPortmapPortmapMap(const PortMapArgs& a) {
    CallArguments args(m_binding, m_wire, [&](CallArguments& to) { to.out().u16(a.port).u32(a.lifetimeSecs); });
    return callAsync<RouterMapping>(m_binding, m_ports, kPortmapMap, args, kRouterMapping, Errors::native);
}

QCoro::Task<> NativeLibApiImpl::apiPortmapPortmapUnmap(uint16_t port) {
    // Only the port is sent; the RouterMapping returned by the mapping call is not needed to undo
    // it.
    CallArguments args(m_binding, m_wire, [&](CallArguments& to) { to.out().u16(port); });
    return callAsync<void>(m_binding, m_ports, kPortmapUnmap, args, kNothing, Errors::native);
}

// storage

std::string NativeLibApiImpl::apiStorageDeriveKey(const DeriveKeyArgs& a) {
    CallArguments args(m_binding, m_wire,
                       [&](CallArguments& to) { to.out().bytes(a.secret).bytes(a.salt).text(a.label); });
    // Answers within the call, unlike the password variant below, so the caller's thread waits
    // while the key is derived.
    return callSync(m_binding, kDeriveKey, args, kBytes, Errors::native);
}

bool NativeLibApiImpl::apiStorageIsSealedFile(std::string_view file) {
    // The file's bytes are copied once into library memory, and a file that does not fit the
    // 2147483647 bytes of one call throws RangeError before the library is asked.
    CallArguments args(m_binding, m_wire, [&](CallArguments& to) { to.out().bytes(file); });
    return callSync(m_binding, kIsSealedFile, args, kBool, Errors::none);
}

std::string NativeLibApiImpl::apiStorageNewStorageKey() {
    CallArguments args(m_binding, m_wire, [](CallArguments&) {});
    return callSync(m_binding, kNewStorageKey, args, kBytes, Errors::native);
}

std::string NativeLibApiImpl::apiStorageOpenFile(const OpenFileArgs& a) {
    CallArguments args(m_binding, m_wire,
                       [&](CallArguments& to) { to.out().bytes(a.key).text(a.label).bytes(a.sealed); });
    return callSync(m_binding, kOpenFile, args, kBytes, Errors::native);
}

QCoro::Task<std::string> NativeLibApiImpl::apiStoragePasswordKey(const PasswordKeyArgs& a) {
    CallArguments args(m_binding, m_wire,
                       [&](CallArguments& to) { to.out().text(a.password).bytes(a.salt).u32(a.iterations); });
    // Runs through a reply port, so the calling thread does not wait for the key. The password and
    // salt have been copied into the argument buffer before the task is returned.
    return callAsync<std::string>(m_binding, m_ports, kPasswordKey, args, kBytes, Errors::native);
}

std::string NativeLibApiImpl::apiStorageSealFile(const SealFileArgs& a) {
    CallArguments args(m_binding, m_wire,
                       [&](CallArguments& to) { to.out().bytes(a.key).text(a.label).bytes(a.plain); });
    return callSync(m_binding, kSealFile, args, kBytes, Errors::native);
}

uint32_t NativeLibApiImpl::apiStorageSealedFileVersion(std::string_view file) {
    CallArguments args(m_binding, m_wire, [&](CallArguments& to) { to.out().bytes(file); });
    // No error is expected for bytes of any kind, so the caller cannot rely on a NativeException
    // to recognise a file that is not sealed.
    return callSync(m_binding, kSealedFileVersion, args, kU32, Errors::none);
}

}  // namespace vorblen
