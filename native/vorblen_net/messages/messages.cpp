#include "vorblen_net/messages/messages.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorblen::net {
namespace {

// Fixed by the link.
constexpr size_t kMaxDepth = 127;  // objects and arrays; the message object is level 1
constexpr std::string_view kTagKey = "t";

// Chosen here: most messages fit, so a typical write allocates once.
constexpr size_t kInitialWriteCapacity = 128;

// Every member name that some variant of the family has. Members of other names are dropped
// while parsing, so a payload of many unknown members costs no memory.
constexpr std::string_view kDeviceMemberNames[] = {"spake", "name", "mac",    "body",  "stream",
                                                   "queue", "ek",   "ticket", "method"};
constexpr std::string_view kHostMemberNames[] = {"spake",  "mac",     "status",    "body",     "ct",
                                                 "ticket", "content", "reasoning", "position", "reason"};

// ---- Writing --------------------------------------------------------------------------------

// Emits one flat object byte for byte as the link fixes it: no spaces, members in call order,
// only the escapes the link names.
class Emitter {
public:
    explicit Emitter(std::string_view tag) {
        out_.reserve(kInitialWriteCapacity);
        out_.push_back('{');
        key(kTagKey);
        string(tag);
    }

    void text(std::string_view name, std::string_view value) {
        out_.push_back(',');
        key(name);
        string(value);
    }

    void boolean(std::string_view name, bool value) {
        out_.push_back(',');
        key(name);
        append(value ? "true" : "false");
    }

    void number(std::string_view name, uint64_t value) {
        out_.push_back(',');
        key(name);
        char digits[std::numeric_limits<uint64_t>::digits10 + 1];
        const auto end = std::to_chars(std::begin(digits), std::end(digits), value).ptr;
        append({digits, static_cast<size_t>(end - digits)});
    }

    Bytes finish() && {
        out_.push_back('}');
        return std::move(out_);
    }

private:
    void key(std::string_view name) {
        string(name);
        out_.push_back(':');
    }

    void string(std::string_view value) {
        static constexpr char kHex[] = "0123456789abcdef";
        out_.push_back('"');
        size_t run = 0;  // start of the bytes copied as they are
        for (size_t i = 0; i < value.size(); ++i) {
            const auto byte = static_cast<uint8_t>(value[i]);
            if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
            append(value.substr(run, i - run));
            run = i + 1;
            switch (byte) {
                case '"':
                    append("\\\"");
                    break;
                case '\\':
                    append("\\\\");
                    break;
                case 0x08:
                    append("\\b");
                    break;
                case 0x09:
                    append("\\t");
                    break;
                case 0x0a:
                    append("\\n");
                    break;
                case 0x0c:
                    append("\\f");
                    break;
                case 0x0d:
                    append("\\r");
                    break;
                default: {
                    const char escape[] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0x0f]};
                    append({escape, sizeof escape});
                }
            }
        }
        append(value.substr(run));
        out_.push_back('"');
    }

    void append(std::string_view text) { out_.insert(out_.end(), text.begin(), text.end()); }

    Bytes out_;
};

void write_members(Emitter& out, const DeviceMessage::Pair& m) {
    out.text("spake", m.spake);
    out.text("name", m.name);
}
void write_members(Emitter& out, const DeviceMessage::PairConfirm& m) {
    out.text("mac", m.mac);
}
void write_members(Emitter& out, const DeviceMessage::Chat& m) {
    out.text("body", m.body);
    out.boolean("stream", m.stream);
    out.boolean("queue", m.queue);
}
void write_members(Emitter&, const DeviceMessage::Ping&) {}
void write_members(Emitter& out, const DeviceMessage::Kem& m) {
    out.text("ek", m.ek);
    if (m.ticket) out.text("ticket", *m.ticket);  // never written as null
}
void write_members(Emitter& out, const DeviceMessage::Call& m) {
    out.text("method", m.method);
    out.text("body", m.body);
}

void write_members(Emitter& out, const HostMessage::PairReply& m) {
    out.text("spake", m.spake);
    out.text("mac", m.mac);
}
void write_members(Emitter&, const HostMessage::PairDone&) {}
void write_members(Emitter& out, const HostMessage::Chat& m) {
    out.number("status", m.status);
    out.text("body", m.body);
}
void write_members(Emitter&, const HostMessage::Pong&) {}
void write_members(Emitter& out, const HostMessage::KemReply& m) {
    out.text("ct", m.ct);
    if (m.ticket) out.boolean("ticket", true);  // written only as true
}
void write_members(Emitter& out, const HostMessage::Partial& m) {
    out.text("content", m.content);
    out.text("reasoning", m.reasoning);
}
void write_members(Emitter& out, const HostMessage::Queued& m) {
    out.number("position", m.position);
}
void write_members(Emitter& out, const HostMessage::CallReply& m) {
    out.number("status", m.status);
    out.text("body", m.body);
}
void write_members(Emitter& out, const HostMessage::Refused& m) {
    out.text("reason", refuse_reason_name(m.reason));
}

template <class Message>
Bytes write_message(const Message& message) {
    return std::visit(
        [](const auto& variant) {
            Emitter out(variant.kTag);
            write_members(out, variant);
            return std::move(out).finish();
        },
        message.value);
}

// ---- Reading --------------------------------------------------------------------------------

// A top-level member value, kept only as far as any member type can use it: nested values are
// never valid for a known member, so their contents are not kept.
struct Value {
    enum class Kind { Null, Bool, Unsigned, Negative, Float, String, Container };
    Value() = default;
    explicit Value(Kind kind, bool boolean = false, uint64_t number = 0, std::string text = {})
        : kind(kind), boolean(boolean), number(number), text(std::move(text)) {}

    Kind kind = Kind::Null;
    bool boolean = false;
    uint64_t number = 0;
    std::string text;
};

// What was seen of one member name of the family at the top level.
struct Slot {
    size_t count = 0;
    Value value;  // of the first occurrence
};

using Json = nlohmann::ordered_json;

// SAX handler that takes the message object apart: the tag, and one slot per member name of
// the family. It stops the parse (returns false) on a top level that is not an object, a second
// or non-string "t", and nesting past kMaxDepth; nlohmann enforces the JSON grammar, UTF-8 and
// the end of input itself. Its parser is not recursive, so deep input cannot exhaust the stack.
class EnvelopeReader {
public:
    explicit EnvelopeReader(std::span<const std::string_view> names) : names_(names), slots_(names.size()) {}

    bool null() { return scalar(Value(Value::Kind::Null)); }
    bool boolean(bool value) { return scalar(Value(Value::Kind::Bool, value)); }
    bool number_integer(Json::number_integer_t value) {
        // nlohmann reports non-negative integers as unsigned; "-0" may still come here.
        if (value >= 0) return scalar(Value(Value::Kind::Unsigned, false, static_cast<uint64_t>(value)));
        return scalar(Value(Value::Kind::Negative));
    }
    bool number_unsigned(Json::number_unsigned_t value) { return scalar(Value(Value::Kind::Unsigned, false, value)); }
    bool number_float(Json::number_float_t, const Json::string_t&) { return scalar(Value(Value::Kind::Float)); }
    bool string(Json::string_t& value) {
        if (depth_ == 1 && target_ != Target::Skip) {
            return scalar(Value(Value::Kind::String, false, 0, std::move(value)));
        }
        return scalar(Value(Value::Kind::String));  // its text is not needed
    }
    bool binary(Json::binary_t&) { return false; }  // JSON text has no binary values

    bool start_object(size_t) { return open(); }
    bool end_object() { return close(); }
    bool start_array(size_t) { return depth_ != 0 && open(); }
    bool end_array() { return close(); }

    bool key(Json::string_t& name) {
        if (depth_ != 1) return true;
        if (name == kTagKey) {
            if (tag_seen_) return false;
            tag_seen_ = true;
            target_ = Target::Tag;
            return true;
        }
        const auto found = std::find(names_.begin(), names_.end(), name);
        target_ = found == names_.end() ? Target::Skip : Target::Slot;
        slot_ = static_cast<size_t>(found - names_.begin());
        return true;
    }

    bool parse_error(size_t, const std::string&, const Json::exception&) { return false; }

    bool complete() const { return tag_seen_; }
    std::string& tag() { return tag_; }
    std::vector<Slot>& slots() { return slots_; }

private:
    enum class Target { Tag, Slot, Skip };

    bool open() {
        if (depth_ == 1 && !take(Value(Value::Kind::Container))) return false;
        return ++depth_ <= kMaxDepth;
    }

    bool close() {
        --depth_;
        return true;
    }

    bool scalar(Value value) {
        if (depth_ == 0) return false;  // the message must be an object
        return depth_ != 1 || take(std::move(value));
    }

    // The value of the top-level member whose key came last.
    bool take(Value value) {
        switch (target_) {
            case Target::Tag:
                if (value.kind != Value::Kind::String) return false;
                tag_ = std::move(value.text);
                return true;
            case Target::Slot: {
                Slot& slot = slots_[slot_];
                if (slot.count++ == 0) slot.value = std::move(value);
                return true;
            }
            case Target::Skip:
                return true;
        }
        return false;
    }

    std::span<const std::string_view> names_;
    std::vector<Slot> slots_;
    size_t depth_ = 0;
    bool tag_seen_ = false;
    std::string tag_;
    Target target_ = Target::Skip;
    size_t slot_ = 0;
};

// The members of the one variant being read. Each getter returns false when the read must fail:
// the member is required and absent, occurs twice, or has the wrong type or range.
class Members {
public:
    Members(std::span<const std::string_view> names, std::vector<Slot>& slots) : names_(names), slots_(slots) {}

    bool text(std::string_view name, std::string& out) {
        Slot& slot = find(name);
        if (slot.count != 1 || slot.value.kind != Value::Kind::String) return false;
        out = std::move(slot.value.text);
        return true;
    }

    // Absent and null both mean none.
    bool optional_text(std::string_view name, std::optional<std::string>& out) {
        Slot& slot = find(name);
        if (slot.count == 0) return true;
        if (slot.count != 1) return false;
        if (slot.value.kind == Value::Kind::Null) return true;
        if (slot.value.kind != Value::Kind::String) return false;
        out = std::move(slot.value.text);
        return true;
    }

    // Absent means false; null is not taken.
    bool flag(std::string_view name, bool& out) {
        Slot& slot = find(name);
        if (slot.count == 0) return true;
        if (slot.count != 1 || slot.value.kind != Value::Kind::Bool) return false;
        out = slot.value.boolean;
        return true;
    }

    template <class Unsigned>
    bool integer(std::string_view name, Unsigned& out) {
        Slot& slot = find(name);
        if (slot.count != 1 || slot.value.kind != Value::Kind::Unsigned) return false;
        if (slot.value.number > std::numeric_limits<Unsigned>::max()) return false;
        out = static_cast<Unsigned>(slot.value.number);
        return true;
    }

    bool reason(std::string_view name, RefuseReason& out) {
        std::string text_value;
        if (!text(name, text_value)) return false;
        const auto parsed = refuse_reason_from_name(text_value);
        if (!parsed) return false;
        out = *parsed;
        return true;
    }

private:
    // Every name asked for is in the family's list; the tests read every variant.
    Slot& find(std::string_view name) {
        const auto found = std::find(names_.begin(), names_.end(), name);
        return slots_[static_cast<size_t>(found - names_.begin())];
    }

    std::span<const std::string_view> names_;
    std::vector<Slot>& slots_;
};

bool read_members(Members& in, DeviceMessage::Pair& m) {
    return in.text("spake", m.spake) && in.text("name", m.name);
}
bool read_members(Members& in, DeviceMessage::PairConfirm& m) {
    return in.text("mac", m.mac);
}
bool read_members(Members& in, DeviceMessage::Chat& m) {
    return in.text("body", m.body) && in.flag("stream", m.stream) && in.flag("queue", m.queue);
}
bool read_members(Members&, DeviceMessage::Ping&) {
    return true;
}
bool read_members(Members& in, DeviceMessage::Kem& m) {
    return in.text("ek", m.ek) && in.optional_text("ticket", m.ticket);
}
bool read_members(Members& in, DeviceMessage::Call& m) {
    return in.text("method", m.method) && in.text("body", m.body);
}

bool read_members(Members& in, HostMessage::PairReply& m) {
    return in.text("spake", m.spake) && in.text("mac", m.mac);
}
bool read_members(Members&, HostMessage::PairDone&) {
    return true;
}
bool read_members(Members& in, HostMessage::Chat& m) {
    return in.integer("status", m.status) && in.text("body", m.body);
}
bool read_members(Members&, HostMessage::Pong&) {
    return true;
}
bool read_members(Members& in, HostMessage::KemReply& m) {
    return in.text("ct", m.ct) && in.flag("ticket", m.ticket);
}
bool read_members(Members& in, HostMessage::Partial& m) {
    return in.text("content", m.content) && in.text("reasoning", m.reasoning);
}
bool read_members(Members& in, HostMessage::Queued& m) {
    return in.integer("position", m.position);
}
bool read_members(Members& in, HostMessage::CallReply& m) {
    return in.integer("status", m.status) && in.text("body", m.body);
}
bool read_members(Members& in, HostMessage::Refused& m) {
    return in.reason("reason", m.reason);
}

// nlohmann takes a NUL byte for the end of the input and skips a leading byte order mark; valid
// JSON text has neither, and the link accepts only whitespace around the object.
bool plainly_not_json(ByteView payload) {
    static constexpr uint8_t kByteOrderMark[] = {0xef, 0xbb, 0xbf};
    if (payload.empty()) return true;
    if (std::memchr(payload.data(), 0, payload.size()) != nullptr) return true;
    return payload.size() >= 3 && std::equal(std::begin(kByteOrderMark), std::end(kByteOrderMark), payload.begin());
}

// The variant whose tag is `tag`, read from the slots; nothing for a tag the family lacks.
template <class Message, size_t... I>
std::optional<Message> read_variant(const std::string& tag, Members& members, std::index_sequence<I...>) {
    std::optional<Message> result;
    bool matched = false;
    auto try_one = [&](auto variant) {
        if (matched || tag != variant.kTag) return;
        matched = true;
        if (read_members(members, variant)) result = Message{std::move(variant)};
    };
    (try_one(std::variant_alternative_t<I, typename Message::Variant>{}), ...);
    return result;
}

template <class Message>
std::optional<Message> read_message(ByteView payload, std::span<const std::string_view> names) {
    if (plainly_not_json(payload)) return std::nullopt;
    EnvelopeReader reader(names);
    const auto* text = reinterpret_cast<const char*>(payload.data());
    // Strict: only whitespace may follow the value.
    if (!Json::sax_parse(text, text + payload.size(), &reader, Json::input_format_t::json, true) ||
        !reader.complete()) {
        return std::nullopt;
    }
    Members members(names, reader.slots());
    return read_variant<Message>(reader.tag(), members,
                                 std::make_index_sequence<std::variant_size_v<typename Message::Variant>>{});
}

}  // namespace

Bytes device_message_write(const DeviceMessage& message) {
    return write_message(message);
}
Bytes host_message_write(const HostMessage& message) {
    return write_message(message);
}

std::optional<DeviceMessage> device_message_read(ByteView payload) {
    return read_message<DeviceMessage>(payload, kDeviceMemberNames);
}
std::optional<HostMessage> host_message_read(ByteView payload) {
    return read_message<HostMessage>(payload, kHostMemberNames);
}

}  // namespace vorblen::net
