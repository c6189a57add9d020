/*
 * Decodes values from a byte view by moving one offset forward. Every fixed-width read goes
 * through take, which holds the bounds check, and strings read a checked count before taking their
 * bytes. The record methods read one field per statement, so the order of those statements is the
 * wire order and must match WireWriter. After an exception the offset may lie inside a value, for
 * instance just past a count, so the reader cannot be used to go on from there.
 */
#include "app/bridge/wire_reader.h"

namespace vorblen {
namespace {

// Well-formed UTF-8 as Unicode defines it: shortest forms only, no surrogates, at most U+10FFFF.
bool isValidUtf8(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t length = 0;
        // These bounds apply to the second byte only and are narrowed below for four lead bytes;
        // later bytes have the full range 80 to BF.
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        // C0 and C1 could only start overlong forms, so C0 AF falls through to the final refusal.
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            // E0 followed by less than A0 would be overlong, and ED followed by more than 9F would
            // be a surrogate: ED A0 80 fails here.
            if (c == 0xE0) low = 0xA0;
            if (c == 0xED) high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            // F0 needs at least 90 to avoid an overlong form; F4 allows at most 8F, which ends the
            // range at U+10FFFF.
            if (c == 0xF0) low = 0x90;
            if (c == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        // Must come before the bytes are indexed. The subtraction cannot wrap, because i < n
        // inside the loop.
        if (n - i < length) return false;
        if (s[i + 1] < low || s[i + 1] > high) return false;
        for (size_t k = 2; k < length; ++k) {
            if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
        }
        i += length;
    }
    return true;
}

template <typename T>
T readLittleEndian(std::string_view bytes) {
    T value = 0;
    for (size_t i = 0; i < sizeof(T); ++i) {
        // Going through unsigned char prevents sign extension, and widening to T before the shift
        // lets a uint64_t shift by 56. Bytes 10 0e 00 00 give 0x10 + 0x0E00 = 3600.
        value |= static_cast<T>(static_cast<T>(static_cast<unsigned char>(bytes[i])) << (8 * i));
    }
    return value;
}

}  // namespace

ResultMessage readResultMessage(std::string_view message) {
    if (message.empty()) {
        throw FormatError(QStringLiteral("empty result message"));
    }
    const auto action = static_cast<unsigned char>(message.front());
    // Relies on panic being the highest action; a new action after it needs this bound moved.
    if (action > static_cast<unsigned char>(ResultAction::panic)) {
        throw UnsupportedError(QStringLiteral("Unsupported message (action=%1)").arg(action));
    }
    return ResultMessage{static_cast<ResultAction>(action), message.substr(1)};
}

std::string_view WireReader::take(size_t count) {
    // Compares with what is left instead of adding count to the offset, so a huge count cannot
    // overflow the sum.
    if (count > remaining()) {
        throw FormatError(
            QStringLiteral("%1 bytes needed at offset %2, %3 left").arg(count).arg(m_position).arg(remaining()));
    }
    const auto part = m_payload.substr(m_position, count);
    m_position += count;
    return part;
}

size_t WireReader::count() {
    const int32_t n = i32();
    if (n < 0) {
        throw FormatError(QStringLiteral("negative count %1").arg(n));
    }
    return static_cast<size_t>(n);
}

// Callers pass the number of values, and the message shows the last valid index: a count of 4
// reads as 0..3.
void WireReader::rangeFailure(const QString& type, int32_t index, int32_t count) {
    throw RangeError(QStringLiteral("%1 index %2 is not in 0..%3").arg(type).arg(index).arg(count - 1));
}

bool WireReader::boolean() {
    return u8() != 0;
}

uint8_t WireReader::u8() {
    return static_cast<uint8_t>(take(1).front());
}

uint16_t WireReader::u16() {
    return readLittleEndian<uint16_t>(take(2));
}

uint32_t WireReader::u32() {
    return readLittleEndian<uint32_t>(take(4));
}

int32_t WireReader::i32() {
    // The bits are reinterpreted, so ff ff ff ff becomes -1, which count and enumeration then
    // refuse.
    return static_cast<int32_t>(u32());
}

uint64_t WireReader::u64() {
    return readLittleEndian<uint64_t>(take(8));
}

int64_t WireReader::i64() {
    return static_cast<int64_t>(u64());
}

std::string WireReader::bytes() {
    const size_t n = count();
    return std::string(take(n));
}

std::string WireReader::text() {
    const size_t n = count();
    const auto raw = take(n);
    if (!isValidUtf8(raw)) {
        // take has already moved past the text, so n is subtracted to report where it starts.
        throw FormatError(QStringLiteral("text at offset %1 is not valid UTF-8").arg(m_position - n));
    }
    return std::string(raw);
}

ChatAnswer WireReader::chatAnswer() {
    ChatAnswer answer;
    answer.status = u16();
    answer.text = text();
    return answer;
}

ChatChunk WireReader::chatChunk() {
    ChatChunk chunk;
    chunk.done = boolean();
    chunk.content = text();
    chunk.reasoning = text();
    // Consumes one byte when absent and five when present, which shifts the fields after it.
    chunk.queued = optional<&WireReader::u32>();
    chunk.status = u16();
    chunk.text = text();
    chunk.error = text();
    return chunk;
}

HostNotice WireReader::hostNotice() {
    HostNotice notice;
    notice.kind = enumeration<HostNoticeKind>();
    notice.id = i64();
    notice.deviceKey = bytes();
    notice.deviceName = text();
    notice.detail = text();
    notice.method = text();
    notice.body = text();
    notice.stream = boolean();
    return notice;
}

OnlineDevice WireReader::onlineDevice() {
    OnlineDevice device;
    device.deviceKey = bytes();
    device.value = u32();
    return device;
}

IdentityKeys WireReader::identityKeys() {
    IdentityKeys keys;
    keys.secret = bytes();
    keys.publicKey = bytes();
    return keys;
}

RemoteSealed WireReader::remoteSealed() {
    RemoteSealed sealed;
    sealed.publicKey = bytes();
    sealed.seq = i64();
    sealed.value = bytes();
    sealed.signature = bytes();
    return sealed;
}

RemoteCandidate WireReader::remoteCandidate() {
    RemoteCandidate candidate;
    candidate.kind = enumeration<RemoteCandidateKind>();
    candidate.address = text();
    return candidate;
}

RouterMapping WireReader::routerMapping() {
    RouterMapping mapping;
    mapping.externalAddress = text();
    mapping.method = enumeration<PortMapMethod>();
    mapping.lifetimeSecs = u32();
    return mapping;
}

WireHandle WireReader::handle() {
    WireHandle result;
    result.id = u64();
    result.externalSize = i32();
    return result;
}

void WireReader::finish() const {
    if (remaining() != 0) {
        throw FormatError(QStringLiteral("%1 bytes left after the value").arg(remaining()));
    }
}

}  // namespace vorblen
