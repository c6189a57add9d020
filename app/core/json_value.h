// Field-by-field reading of stored JSON: each helper answers the value only when it has the
// exact JSON type asked for (4096.0 is not an integer), else none.
#pragma once

#include <QString>
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

namespace vorblen {

using Json = nlohmann::ordered_json;

inline std::optional<int64_t> jsonInteger(const Json& value) {
    if (value.is_number_unsigned()) {
        const auto u = value.get<uint64_t>();
        if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<int64_t>(u);
    }
    if (value.is_number_integer()) return value.get<int64_t>();
    return std::nullopt;
}

inline std::optional<int64_t> jsonIntegerIn(const Json& value, int64_t low, int64_t high) {
    const auto n = jsonInteger(value);
    if (n && *n >= low && *n <= high) return n;
    return std::nullopt;
}

// Any JSON number, as a real.
inline std::optional<double> jsonNumber(const Json& value) {
    if (!value.is_number()) return std::nullopt;
    return value.get<double>();
}

inline std::optional<QString> jsonText(const Json& value) {
    if (!value.is_string()) return std::nullopt;
    return QString::fromStdString(value.get_ref<const std::string&>());
}

// The text of a value the caller has found to be a string (else nlohmann's type_error).
inline QString jsonStringText(const Json& value) {
    return QString::fromStdString(value.get<std::string>());
}

inline std::string utf8(const QString& text) {
    return text.toStdString();
}

// The member of an object, or null when the value is no object or lacks it.
inline const Json& jsonMember(const Json& object, const char* key) {
    static const Json missing;
    if (!object.is_object()) return missing;
    const auto it = object.find(key);
    return it == object.end() ? missing : *it;
}

}  // namespace vorblen
