// The application's reader of the native library's answers: result messages (an action byte and a
// payload) and every value the function table returns, little-endian, with no framing.
//
// Strict: a read past the payload, a negative count or a text that is not UTF-8 is a FormatError,
// an enumeration index outside its values a RangeError. A read either yields its whole value or
// throws; a value is never half built. The reader views the payload in place (library memory for
// synchronous results) and copies what it returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "app/bridge/native_types.h"
#include "app/core/errors.h"

namespace vorblen {

enum class ResultAction : uint8_t {
    success = 0,      // payload: the value, nothing for a function without result
    error = 1,        // payload: the error text
    endOfStream = 2,  // only on a stream's own port; no payload
    panic = 3,        // payload: a text
};

struct ResultMessage {
    ResultAction action = ResultAction::success;
    std::string_view payload;  // a view into the message
};

// Splits a result message. An empty message is a FormatError; an action byte past 3 is an
// UnsupportedError "Unsupported message (action=N)".
ResultMessage readResultMessage(std::string_view message);

class WireReader {
public:
    explicit WireReader(std::string_view payload) : m_payload(payload) {}

    bool boolean();  // any non-zero byte is true, as the library reads it
    uint8_t u8();
    uint16_t u16();
    uint32_t u32();
    int32_t i32();
    uint64_t u64();
    int64_t i64();
    std::string text();   // i32 byte count, then UTF-8
    std::string bytes();  // i32 count, then the bytes

    // An i32 index checked against the enumeration's values.
    template <typename Enum>
    Enum enumeration();

    ChatAnswer chatAnswer();
    ChatChunk chatChunk();
    HostNotice hostNotice();
    OnlineDevice onlineDevice();
    IdentityKeys identityKeys();
    RemoteSealed remoteSealed();
    RemoteCandidate remoteCandidate();
    RouterMapping routerMapping();
    AddressScope addressScope() { return enumeration<AddressScope>(); }
    WireHandle handle();  // u64 id, then the i32 size hint

    // A presence flag, then the value when present: reader.optional<&WireReader::u32>(), or
    // reader.optional(read) with any callable taking the reader.
    template <auto Read>
    auto optional() {
        return optional([](WireReader& reader) { return (reader.*Read)(); });
    }
    template <typename Read>
    auto optional(Read read) -> std::optional<std::invoke_result_t<Read, WireReader&>>;
    // An i32 element count, then the elements: reader.list<&WireReader::bytes>(), or
    // reader.list(read).
    template <auto Read>
    auto list() {
        return list([](WireReader& reader) { return (reader.*Read)(); });
    }
    template <typename Read>
    auto list(Read read) -> std::vector<std::invoke_result_t<Read, WireReader&>>;

    size_t remaining() const { return m_payload.size() - m_position; }
    // Throws a FormatError when bytes are left after the last value.
    void finish() const;

private:
    std::string_view take(size_t count);
    size_t count();  // an i32 count, checked non-negative
    [[noreturn]] static void rangeFailure(const QString& type, int32_t index, int32_t count);

    std::string_view m_payload;
    size_t m_position = 0;
};

// Reads one whole payload with `read` (any callable taking the reader) and checks that nothing is
// left after it.
template <typename Read>
auto decodePayload(std::string_view payload, Read read) {
    WireReader reader(payload);
    auto value = std::invoke(read, reader);
    reader.finish();
    return value;
}

// The same with a reader method: decodePayload<&WireReader::bytes>(payload). Member pointers go
// as template arguments: passed at run time, GCC 12 cannot see that the reader has no virtual
// table and warns that it may be uninitialised.
template <auto Read>
auto decodePayload(std::string_view payload) {
    return decodePayload(payload, [](WireReader& reader) { return (reader.*Read)(); });
}

template <typename Enum>
Enum WireReader::enumeration() {
    const int32_t index = i32();
    if (index < 0 || index >= kEnumCount<Enum>) {
        rangeFailure(enumTypeName(Enum{}), index, kEnumCount<Enum>);
    }
    return static_cast<Enum>(index);
}

template <typename Read>
auto WireReader::optional(Read read) -> std::optional<std::invoke_result_t<Read, WireReader&>> {
    if (!boolean()) {
        return std::nullopt;
    }
    return std::invoke(read, *this);
}

template <typename Read>
auto WireReader::list(Read read) -> std::vector<std::invoke_result_t<Read, WireReader&>> {
    const size_t n = count();
    std::vector<std::invoke_result_t<Read, WireReader&>> items;
    // Every element takes at least one byte, so a count past what remains cannot be honest and
    // must not size an allocation.
    if (n > remaining()) {
        throw FormatError(QStringLiteral("list count %1 exceeds the %2 bytes left").arg(n).arg(remaining()));
    }
    items.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        items.push_back(std::invoke(read, *this));
    }
    return items;
}

}  // namespace vorblen
