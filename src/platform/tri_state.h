#pragma once

#include <optional>
#include <utility>

namespace quillmarch {

// A change to an optional field: not given (keep the value), set to a value, or cleared.
template <typename T>
class Change {
public:
    Change() = default;
    Change(T value) // NOLINT(google-explicit-constructor): a plain value reads as "set it"
        : m_given(true)
        , m_value(std::move(value)) {}
    Change(std::nullopt_t) // NOLINT(google-explicit-constructor): std::nullopt reads as "clear it"
        : m_given(true) {}
    Change(std::optional<T> value) // NOLINT(google-explicit-constructor)
        : m_given(true)
        , m_value(std::move(value)) {}

    static Change clear() { return Change(std::nullopt); }

    bool isGiven() const { return m_given; }

    std::optional<T> applyTo(const std::optional<T> &current) const { return m_given ? m_value : current; }

private:
    bool m_given = false;
    std::optional<T> m_value;
};

} // namespace quillmarch
