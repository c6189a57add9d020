// The part of CBOR (RFC 8949) that CTAP2 messages use: integers, byte and text strings, arrays,
// maps, booleans and null, all of definite length. Encoding writes the shortest heads, so a map
// built in CTAP2's canonical key order encodes canonically. Decoding refuses indefinite lengths,
// tags, floats, truncated input and nesting deeper than 16. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorblen::test::cbor {

class Value {
public:
    enum class Kind { integer, bytes, text, array, map, boolean, null };

    Value() = default;  // null
    static Value integer(int64_t value);
    static Value bytes(std::string value);
    static Value text(std::string value);
    static Value array(std::vector<Value> items);
    // Keys and values alternate: key, value, key, value...
    static Value map(std::vector<Value> entries);
    static Value boolean(bool value);

    Kind kind() const { return m_kind; }
    bool is(Kind kind) const { return m_kind == kind; }
    int64_t asInteger() const { return m_integer; }
    bool asBoolean() const { return m_integer != 0; }
    // Of a byte or text string.
    const std::string& asString() const { return m_string; }
    // Of an array; of a map, keys and values alternating.
    const std::vector<Value>& items() const { return m_items; }

    // A map's value under an integer or a text key; null pointer when missing or not a map.
    const Value* find(int64_t key) const;
    const Value* find(std::string_view key) const;

private:
    Kind m_kind = Kind::null;
    int64_t m_integer = 0;
    std::string m_string;
    std::vector<Value> m_items;
};

std::string encode(const Value& value);

// One item from the start of `input`; `used` gets the bytes it took. Nothing when malformed.
std::optional<Value> decode(std::string_view input, size_t* used = nullptr);

}  // namespace vorblen::test::cbor
