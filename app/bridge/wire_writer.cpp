/*
 * Encodes values by appending them to a sink or to the writer's own string. Numbers go through
 * littleEndian, strings add a checked count, and the record methods chain these calls in wire
 * order, the same order in which WireReader reads the fields.
 */
#include "app/bridge/wire_writer.h"

#include <limits>

#include "app/core/errors.h"

namespace vorblen {

// The largest count accepted is 2147483647; anything above would turn negative in the i32.
int32_t WireWriter::checkedCount(size_t count) {
    if (count > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        throw RangeError(QStringLiteral("a count of %1 does not fit the wire's i32").arg(count));
    }
    return static_cast<int32_t>(count);
}

void WireWriter::append(std::string_view bytes) {
    // The sink, when there is one, takes all the bytes, and message() then stays empty.
    if (m_sink) {
        m_sink->append(bytes);
    } else {
        m_own.append(bytes);
    }
}

template <typename T>
WireWriter& WireWriter::littleEndian(T value) {
    char encoded[sizeof(T)];
    for (size_t i = 0; i < sizeof(T); ++i) {
        // The lowest byte goes first whatever the machine's own order: 3600 becomes 10 0e 00 00.
        encoded[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
    append(std::string_view(encoded, sizeof(T)));
    return *this;
}

WireWriter& WireWriter::boolean(bool value) {
    return u8(value ? 1 : 0);
}

WireWriter& WireWriter::u8(uint8_t value) {
    return littleEndian(value);
}

WireWriter& WireWriter::u16(uint16_t value) {
    return littleEndian(value);
}

WireWriter& WireWriter::u32(uint32_t value) {
    return littleEndian(value);
}

WireWriter& WireWriter::i32(int32_t value) {
    // Converted to unsigned first, so the shifts work on the plain bit pattern; -1 is written as
    // ff ff ff ff.
    return littleEndian(static_cast<uint32_t>(value));
}

WireWriter& WireWriter::u64(uint64_t value) {
    return littleEndian(value);
}

WireWriter& WireWriter::i64(int64_t value) {
    return littleEndian(static_cast<uint64_t>(value));
}

WireWriter& WireWriter::text(std::string_view utf8) {
    return bytes(utf8);  // the count is of bytes, not characters
}

WireWriter& WireWriter::bytes(std::string_view value) {
    // The check runs before i32 appends anything, so a refused value leaves the output as it was.
    i32(checkedCount(value.size()));
    append(value);
    return *this;
}

WireWriter& WireWriter::chatAnswer(const ChatAnswer& value) {
    return u16(value.status).text(value.text);
}

WireWriter& WireWriter::chatChunk(const ChatChunk& value) {
    boolean(value.done).text(value.content).text(value.reasoning);
    // An absent position writes a single 0 byte, while position 0 writes 01 00 00 00 00.
    optional<&WireWriter::u32>(value.queued);
    return u16(value.status).text(value.text).text(value.error);
}

WireWriter& WireWriter::hostNotice(const HostNotice& value) {
    return enumeration(value.kind)
        .i64(value.id)
        .bytes(value.deviceKey)
        .text(value.deviceName)
        .text(value.detail)
        .text(value.method)
        .text(value.body)
        .boolean(value.stream);
}

WireWriter& WireWriter::onlineDevice(const OnlineDevice& value) {
    return bytes(value.deviceKey).u32(value.value);
}

WireWriter& WireWriter::identityKeys(const IdentityKeys& value) {
    return bytes(value.secret).bytes(value.publicKey);
}

WireWriter& WireWriter::remoteSealed(const RemoteSealed& value) {
    return bytes(value.publicKey).i64(value.seq).bytes(value.value).bytes(value.signature);
}

WireWriter& WireWriter::remoteCandidate(const RemoteCandidate& value) {
    return enumeration(value.kind).text(value.address);
}

WireWriter& WireWriter::routerMapping(const RouterMapping& value) {
    return text(value.externalAddress).enumeration(value.method).u32(value.lifetimeSecs);
}

}  // namespace vorblen
