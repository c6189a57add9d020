// Bencoding as KRPC carries it: integers, byte strings, lists and dictionaries.
//
// The reader takes one whole buffer and accepts only the canonical form: integers and string
// lengths without leading zeros (and no "-0"), dictionary keys in strictly ascending byte order,
// nothing after the value. It stops at the limits below, so that a hostile datagram costs a
// bounded amount of work and memory; anything else is std::nullopt without a reason, since a
// bad datagram is dropped, never answered. The writer produces the canonical form.
//
// Pure values and functions: no state, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vorblen_net/bytes.h"

namespace vorblen::net {

struct BencodeLimits {
    size_t max_depth = 16;    // nested lists and dictionaries
    size_t max_items = 1024;  // values of every kind in the whole input
};

class Bencode {
public:
    using List = std::vector<Bencode>;
    using Dict = std::vector<std::pair<std::string, Bencode>>;  // keys strictly ascending

    Bencode() : value_(int64_t{0}) {}
    Bencode(int64_t number) : value_(number) {}
    Bencode(std::string bytes) : value_(std::move(bytes)) {}
    Bencode(ByteView bytes) : value_(std::string(as_text(bytes))) {}
    Bencode(List list) : value_(std::move(list)) {}
    Bencode(Dict dict) : value_(std::move(dict)) {}
    static Bencode dict() { return Bencode(Dict{}); }

    // nullptr when the value is of another kind.
    const int64_t* as_int() const { return std::get_if<int64_t>(&value_); }
    const std::string* as_string() const { return std::get_if<std::string>(&value_); }
    const List* as_list() const { return std::get_if<List>(&value_); }
    const Dict* as_dict() const { return std::get_if<Dict>(&value_); }

    // The member under key; nullptr when this is not a dictionary or has no such key.
    const Bencode* find(std::string_view key) const;
    const std::string* find_string(std::string_view key) const;
    const int64_t* find_int(std::string_view key) const;
    const Dict* find_dict(std::string_view key) const;
    // Inserts or replaces a member of a dictionary, keeping the keys sorted; returns *this.
    // Throws std::logic_error on a value of another kind.
    Bencode& set(std::string key, Bencode value);

    bool operator==(const Bencode&) const = default;

private:
    std::variant<int64_t, std::string, List, Dict> value_;
};

std::optional<Bencode> bencode_read(ByteView input, const BencodeLimits& limits = {});
Bytes bencode_write(const Bencode& value);

}  // namespace vorblen::net
