/*
 * Reads and writes bencode, and looks up and sets the members of its dictionaries. Reading is a
 * single recursive pass that accepts only the canonical form, so whatever it accepts is written
 * back as the same bytes. Dictionaries are kept sorted by key: the reader insists on that order,
 * set() preserves it, and both the binary search in find() and the writer depend on it.
 */
#include "vorblen_net/dht/bencode.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace vorblen::net {
namespace {

// Good for one read, since position and item count only go up. It keeps a reference to the limits,
// which must outlive it.
class Reader {
public:
    Reader(ByteView input, const BencodeLimits& limits) : input_(input), limits_(limits) {}

    // The value must use up the whole input: "i1ei2e" fails because the first value ends at
    // position 3 of 6.
    bool read_all(Bencode& out) { return read_value(0, out) && pos_ == input_.size(); }

private:
    bool read_value(size_t depth, Bencode& out) {
        // Counts every value, containers included, over the whole input. "li1ei2ee" counts as 3:
        // the list and its two numbers.
        if (pos_ >= input_.size() || ++items_ > limits_.max_items) return false;
        const uint8_t lead = input_[pos_];
        if (lead == 'i') {
            ++pos_;
            int64_t number = 0;
            if (!read_int('e', number)) return false;
            out = Bencode(number);
            return true;
        }
        if (lead >= '0' && lead <= '9') {
            std::string bytes;
            if (!read_string(bytes)) return false;
            out = Bencode(std::move(bytes));
            return true;
        }
        // Only containers count towards the depth, and the outermost one makes it 1. With
        // max_depth 1, "li1ee" is read but "llee" is not. This also bounds the recursion.
        if ((lead != 'l' && lead != 'd') || depth + 1 > limits_.max_depth) return false;
        ++pos_;
        if (lead == 'l') {
            Bencode::List list;
            // At the end of the input at() is false and read_value fails, so a list without its
            // "e" is refused instead of looping.
            while (!at('e')) {
                if (!read_value(depth + 1, list.emplace_back())) return false;
            }
            ++pos_;
            out = Bencode(std::move(list));
            return true;
        }
        Bencode::Dict dict;
        while (!at('e')) {
            // A key counts as an item of its own, so "d1:ai1ee" counts as 3: dictionary, key and
            // number.
            if (!(at_digit() && ++items_ <= limits_.max_items)) return false;
            std::string key;
            // Keys must strictly ascend, which refuses duplicates as well as disorder. Comparing
            // with the last key is enough because the earlier ones already ascend.
            if (!read_string(key) || (!dict.empty() && !(dict.back().first < key))) return false;
            auto& member = dict.emplace_back(std::move(key), Bencode());
            if (!read_value(depth + 1, member.second)) return false;
        }
        ++pos_;
        out = Bencode(std::move(dict));
        return true;
    }

    bool at(char c) const { return pos_ < input_.size() && input_[pos_] == static_cast<uint8_t>(c); }
    bool at_digit() const { return pos_ < input_.size() && input_[pos_] >= '0' && input_[pos_] <= '9'; }

    // Digits up to the terminator, canonical: "0", or a non-zero digit first; "-" only before one.
    bool read_int(char terminator, int64_t& out) {
        const bool negative = at('-');
        if (negative) ++pos_;
        const size_t first = pos_;
        // The negative range reaches one further: 2^63 against 2^63 - 1.
        const uint64_t limit = negative ? uint64_t{1} << 63 : uint64_t{std::numeric_limits<int64_t>::max()};
        uint64_t magnitude = 0;
        while (at_digit()) {
            const uint64_t digit = input_[pos_] - '0';
            // Tests for overflow before multiplying. After 922337203685477580 a positive number
            // may take a 7, since (limit - 7) / 10 equals that value; for an 8 the quotient is one
            // less and the number is refused.
            if (magnitude > (limit - digit) / 10) return false;
            magnitude = magnitude * 10 + digit;
            ++pos_;
        }
        const size_t digits = pos_ - first;
        if (digits == 0 || !at(terminator)) return false;
        // "i0e" passes; "i03e" and "i-0e" do not.
        if (input_[first] == '0' && (digits > 1 || negative)) return false;
        ++pos_;
        // Negated while unsigned, where wrapping is defined: a magnitude of 2^63 becomes the
        // smallest int64_t, which signed negation could not produce.
        out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
        return true;
    }

    bool read_string(std::string& out) {
        int64_t length = 0;
        // The length is compared with what is left after the colon, before anything is copied.
        // "5:abc" has 3 bytes left and fails.
        if (at('-') || !read_int(':', length) || static_cast<uint64_t>(length) > input_.size() - pos_) return false;
        out.assign(as_text(input_.subspan(pos_, static_cast<size_t>(length))));
        pos_ += static_cast<size_t>(length);
        return true;
    }

    ByteView input_;
    const BencodeLimits& limits_;
    size_t pos_ = 0;
    size_t items_ = 0;
};

void write_string(std::string_view bytes, Bytes& out) {
    const std::string length = std::to_string(bytes.size());
    out.insert(out.end(), length.begin(), length.end());
    out.push_back(':');
    out.insert(out.end(), bytes.begin(), bytes.end());
}

void write_value(const Bencode& value, Bytes& out) {
    if (const auto* number = value.as_int()) {
        const std::string digits = "i" + std::to_string(*number) + "e";
        out.insert(out.end(), digits.begin(), digits.end());
    } else if (const auto* bytes = value.as_string()) {
        write_string(*bytes, out);
    } else if (const auto* list = value.as_list()) {
        out.push_back('l');
        for (const auto& item : *list) write_value(item, out);
        out.push_back('e');
    } else {
        out.push_back('d');
        // Members are written in stored order without sorting, so the output is canonical only
        // while the dictionary is sorted.
        for (const auto& [key, item] : *value.as_dict()) {
            write_string(key, out);
            write_value(item, out);
        }
        out.push_back('e');
    }
}

}  // namespace

// Null both for a missing key and for a value that is not a dictionary. The pointer leads into
// this dictionary, so do not keep it across a set().
const Bencode* Bencode::find(std::string_view key) const {
    const auto* dict = as_dict();
    if (dict == nullptr) return nullptr;
    const auto it = std::lower_bound(dict->begin(), dict->end(), key,
                                     [](const auto& member, std::string_view k) { return member.first < k; });
    return it != dict->end() && it->first == key ? &it->second : nullptr;
}

// A member of another type gives null too, just like a missing one; find_int and find_dict do the
// same.
const std::string* Bencode::find_string(std::string_view key) const {
    const auto* member = find(key);
    return member != nullptr ? member->as_string() : nullptr;
}

const int64_t* Bencode::find_int(std::string_view key) const {
    const auto* member = find(key);
    return member != nullptr ? member->as_int() : nullptr;
}

const Bencode::Dict* Bencode::find_dict(std::string_view key) const {
    const auto* member = find(key);
    return member != nullptr ? member->as_dict() : nullptr;
}

// Replaces the value of an existing key, otherwise inserts at the sorted place: "b" goes between
// "a" and "c". Returns this value so that calls can be chained.
Bencode& Bencode::set(std::string key, Bencode value) {
    auto* dict = std::get_if<Dict>(&value_);
    if (dict == nullptr) throw std::logic_error("bencode: set on a value that is not a dictionary");
    const auto it = std::lower_bound(dict->begin(), dict->end(), key,
                                     [](const auto& member, const std::string& k) { return member.first < k; });
    if (it != dict->end() && it->first == key) {
        it->second = std::move(value);
    } else {
        dict->emplace(it, std::move(key), std::move(value));
    }
    return *this;
}

// All or nothing: what was read before a failure is dropped with the local value.
std::optional<Bencode> bencode_read(ByteView input, const BencodeLimits& limits) {
    Bencode value;
    if (!Reader(input, limits).read_all(value)) return std::nullopt;
    return value;
}

Bytes bencode_write(const Bencode& value) {
    Bytes out;
    write_value(value, out);
    return out;
}

}  // namespace vorblen::net
