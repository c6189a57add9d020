// The application's writer of argument messages for the native function table (and, for tests and
// in-process producers, of every record the table returns): little-endian, no framing, values
// concatenated in the order written.
//
// It writes into its own std::string or into a WireSink (the library-owned argument buffer). A
// text or byte string, or a list, too long for its i32 count is a RangeError, thrown before any
// of its bytes are written. Texts are passed as UTF-8 and written as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "app/bridge/native_types.h"

namespace vorblen {

// Where the writer appends.
class WireSink {
public:
    virtual void append(std::string_view bytes) = 0;

protected:
    ~WireSink() = default;
};

class WireWriter {
public:
    WireWriter() = default;  // into message()
    explicit WireWriter(WireSink& sink) : m_sink(&sink) {}

    WireWriter(const WireWriter&) = delete;
    WireWriter& operator=(const WireWriter&) = delete;

    WireWriter& boolean(bool value);  // 1 or 0
    WireWriter& u8(uint8_t value);
    WireWriter& u16(uint16_t value);
    WireWriter& u32(uint32_t value);
    WireWriter& i32(int32_t value);
    WireWriter& u64(uint64_t value);
    WireWriter& i64(int64_t value);
    WireWriter& text(std::string_view utf8);
    WireWriter& bytes(std::string_view value);

    template <typename Enum>
    WireWriter& enumeration(Enum value) {
        return i32(static_cast<int32_t>(value));
    }

    WireWriter& chatAnswer(const ChatAnswer& value);
    WireWriter& chatChunk(const ChatChunk& value);
    WireWriter& hostNotice(const HostNotice& value);
    WireWriter& onlineDevice(const OnlineDevice& value);
    WireWriter& identityKeys(const IdentityKeys& value);
    WireWriter& remoteSealed(const RemoteSealed& value);
    WireWriter& remoteCandidate(const RemoteCandidate& value);
    WireWriter& routerMapping(const RouterMapping& value);
    WireWriter& addressScope(AddressScope value) { return enumeration(value); }
    WireWriter& handle(uint64_t id) { return u64(id); }  // a handle argument: its id alone

    // A presence flag, then the value when present: writer.optional<&WireWriter::bytes>(ticket),
    // or writer.optional(ticket, write) with any callable taking the writer and the value.
    // (Member pointers go as template arguments: see decodePayload in wire_reader.h.)
    template <auto Write, typename T>
    WireWriter& optional(const std::optional<T>& value) {
        return optional(value, [](WireWriter& writer, const T& item) { (writer.*Write)(item); });
    }
    template <typename T, typename Write>
    WireWriter& optional(const std::optional<T>& value, Write write) {
        boolean(value.has_value());
        if (value) {
            std::invoke(write, *this, *value);
        }
        return *this;
    }

    // An i32 element count, then the elements: writer.list<&WireWriter::bytes>(keys), or
    // writer.list(items, write).
    template <auto Write, typename Range>
    WireWriter& list(const Range& items) {
        return list(items, [](WireWriter& writer, const auto& item) { (writer.*Write)(item); });
    }
    template <typename Range, typename Write>
    WireWriter& list(const Range& items, Write write) {
        i32(checkedCount(std::size(items)));
        for (const auto& item : items) {
            std::invoke(write, *this, item);
        }
        return *this;
    }

    // What was written, when the writer writes into its own string.
    const std::string& message() const { return m_own; }
    std::string takeMessage() { return std::move(m_own); }

private:
    static int32_t checkedCount(size_t count);
    void append(std::string_view bytes);
    template <typename T>
    WireWriter& littleEndian(T value);

    WireSink* m_sink = nullptr;
    std::string m_own;
};

}  // namespace vorblen
