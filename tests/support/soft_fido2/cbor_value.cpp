/*
 * Writes Value trees as CBOR bytes and reads them back. encode walks a tree with put, which writes
 * heads through putHead and then the content or the children. decode runs a Reader whose position
 * only moves forward through the input, and one bad item makes the whole result empty. Both
 * directions keep a map as a flat list of alternating keys and values. Nothing is sorted on the
 * way: entries go out in the order they were given.
 */
#include "tests/support/soft_fido2/cbor_value.h"

namespace vorblen::test::cbor {

namespace {

// The outermost item is at depth 0 and an item at depth 16 is still read. This bounds the
// recursion in Reader::item, whatever the input claims.
constexpr int kMaxDepth = 16;

// The first byte holds the major type in its top three bits and, below 24, the argument itself.
// Larger arguments follow big-endian in 1, 2, 4 or 8 bytes, and 24 to 27 in the low bits tell
// which. Major type 0 with 500 (0x1f4) needs two bytes and gives 19 01 f4.
void putHead(std::string& out, int major, uint64_t argument) {
    const auto first = static_cast<char>(major << 5);
    if (argument < 24) {
        out.push_back(static_cast<char>(first | static_cast<char>(argument)));
        return;
    }
    int width = 8;
    char info = 27;
    if (argument <= 0xff) {
        width = 1;
        info = 24;
    } else if (argument <= 0xffff) {
        width = 2;
        info = 25;
    } else if (argument <= 0xffffffffu) {
        width = 4;
        info = 26;
    }
    out.push_back(static_cast<char>(first | info));
    for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<char>(argument >> shift));
}

void put(std::string& out, const Value& value) {
    switch (value.kind()) {
        case Value::Kind::integer:
            if (value.asInteger() >= 0) {
                putHead(out, 0, static_cast<uint64_t>(value.asInteger()));
            } else {
                // CBOR stores a negative n as -1 - n: -7 becomes 6 and goes out as 0x26. Unlike
                // plain negation this cannot overflow: INT64_MIN gives INT64_MAX.
                putHead(out, 1, static_cast<uint64_t>(-1 - value.asInteger()));
            }
            return;
        case Value::Kind::bytes:
        case Value::Kind::text:
            putHead(out, value.is(Value::Kind::bytes) ? 2 : 3, value.asString().size());
            out += value.asString();
            return;
        case Value::Kind::array:
            putHead(out, 4, value.items().size());
            for (const Value& item : value.items()) put(out, item);
            return;
        case Value::Kind::map:
            // The head counts pairs, while items() holds keys and values one by one.
            putHead(out, 5, value.items().size() / 2);
            for (const Value& item : value.items()) put(out, item);
            return;
        case Value::Kind::boolean:
            out.push_back(value.asBoolean() ? '\xf5' : '\xf4');
            return;
        case Value::Kind::null:
            out.push_back('\xf6');
            return;
    }
}

class Reader {
public:
    explicit Reader(std::string_view input) : m_input(input) {}
    size_t position() const { return m_position; }

    std::optional<Value> item(int depth) {
        // Empty input ends here, and so does an array whose earlier children used up the bytes its
        // later ones needed.
        if (depth > kMaxDepth || m_position >= m_input.size()) return std::nullopt;
        const auto first = static_cast<uint8_t>(m_input[m_position++]);
        const int major = first >> 5;
        const int info = first & 0x1f;
        if (major == 7) {
            if (info == 20 || info == 21) return Value::boolean(info == 21);
            if (info == 22) return Value();
            return std::nullopt;  // floats, undefined and other simple values
        }
        const auto argument = head(info);
        if (!argument) return std::nullopt;
        switch (major) {
            case 0:
                // Value holds a signed 64-bit number, so the upper half of CBOR's unsigned range
                // is refused instead of turning negative.
                if (*argument > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
                return Value::integer(static_cast<int64_t>(*argument));
            case 1:
                if (*argument > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
                return Value::integer(-1 - static_cast<int64_t>(*argument));
            case 2:
            case 3: {
                // Compared with what is left, not as position plus argument, since that sum could
                // wrap for a huge argument.
                if (*argument > m_input.size() - m_position) return std::nullopt;
                std::string text(m_input.substr(m_position, static_cast<size_t>(*argument)));
                m_position += static_cast<size_t>(*argument);
                return major == 2 ? Value::bytes(std::move(text)) : Value::text(std::move(text));
            }
            case 4:
            case 5: {
                // Doubling a huge pair count can wrap to a small number, so the check below also
                // tests the undoubled argument. Passing it bounds the reserve by the input's size.
                const uint64_t count = major == 5 ? *argument * 2 : *argument;
                // Every item takes at least a byte: a count beyond what is left is a lie.
                if (*argument > m_input.size() || count > m_input.size() - m_position) return std::nullopt;
                std::vector<Value> items;
                items.reserve(static_cast<size_t>(count));
                for (uint64_t i = 0; i < count; ++i) {
                    auto next = item(depth + 1);
                    if (!next) return std::nullopt;
                    items.push_back(std::move(*next));
                }
                return major == 5 ? Value::map(std::move(items)) : Value::array(std::move(items));
            }
            default:
                return std::nullopt;  // tags
        }
    }

private:
    // 24 to 27 mean that 1, 2, 4 or 8 bytes follow, hence the shift. A head longer than needed is
    // accepted: 18 05 reads as 5, just like 05.
    std::optional<uint64_t> head(int info) {
        if (info < 24) return static_cast<uint64_t>(info);
        if (info > 27) return std::nullopt;  // reserved, or an indefinite length
        const size_t width = size_t{1} << (info - 24);
        if (width > m_input.size() - m_position) return std::nullopt;
        uint64_t argument = 0;
        for (size_t i = 0; i < width; ++i) argument = argument << 8 | static_cast<uint8_t>(m_input[m_position++]);
        return argument;
    }

    std::string_view m_input;
    size_t m_position = 0;
};

}  // namespace

Value Value::integer(int64_t value) {
    Value made;
    made.m_kind = Kind::integer;
    made.m_integer = value;
    return made;
}

Value Value::bytes(std::string value) {
    Value made;
    made.m_kind = Kind::bytes;
    made.m_string = std::move(value);
    return made;
}

Value Value::text(std::string value) {
    Value made;
    made.m_kind = Kind::text;
    made.m_string = std::move(value);
    return made;
}

Value Value::array(std::vector<Value> items) {
    Value made;
    made.m_kind = Kind::array;
    made.m_items = std::move(items);
    return made;
}

Value Value::map(std::vector<Value> entries) {
    Value made;
    made.m_kind = Kind::map;
    made.m_items = std::move(entries);
    return made;
}

Value Value::boolean(bool value) {
    Value made;
    made.m_kind = Kind::boolean;
    // Booleans share m_integer with integers, so asInteger() alone cannot tell true from 1; check
    // the kind first.
    made.m_integer = value ? 1 : 0;
    return made;
}

// Looks at the even positions, where the keys are. decode keeps duplicate keys, and the first one
// wins here. A last key without a value is never matched.
const Value* Value::find(int64_t key) const {
    if (m_kind != Kind::map) return nullptr;
    for (size_t i = 0; i + 1 < m_items.size(); i += 2) {
        if (m_items[i].is(Kind::integer) && m_items[i].asInteger() == key) return &m_items[i + 1];
    }
    return nullptr;
}

const Value* Value::find(std::string_view key) const {
    if (m_kind != Kind::map) return nullptr;
    for (size_t i = 0; i + 1 < m_items.size(); i += 2) {
        if (m_items[i].is(Kind::text) && m_items[i].asString() == key) return &m_items[i + 1];
    }
    return nullptr;
}

std::string encode(const Value& value) {
    std::string out;
    put(out, value);
    return out;
}

// Bytes after the first item are no error: a caller that allows none compares used with the
// input's size. On failure used keeps its old value.
std::optional<Value> decode(std::string_view input, size_t* used) {
    Reader reader(input);
    auto value = reader.item(0);
    if (value && used) *used = reader.position();
    return value;
}

}  // namespace vorblen::test::cbor
