// The argument of a copy for a field that may be absent: not given keeps the field, a value sets
// it, std::nullopt clears it. Used with designated initializers:
//   options.copyWith({.contextSize = 8192, .device = std::nullopt})
#pragma once

#include <optional>
#include <utility>

namespace vorblen {

template <typename T>
class Change {
public:
    Change() = default;
    Change(std::nullopt_t) : m_given(true) {}
    Change(T value) : m_given(true), m_value(std::move(value)) {}
    Change(std::optional<T> value) : m_given(true), m_value(std::move(value)) {}

    std::optional<T> applyTo(const std::optional<T>& current) const { return m_given ? m_value : current; }

private:
    bool m_given = false;
    std::optional<T> m_value;
};

// A plain field of a copy: not given keeps it.
template <typename T>
T keepOr(const std::optional<T>& given, const T& current) {
    return given ? *given : current;
}

}  // namespace vorblen
