#pragma once

#include "platform/clock.h"

#include <chrono>

namespace quillmarch::testing {

// A clock that stands still until a test moves it.
class ManualClock final : public Clock {
public:
    explicit ManualClock(Instant start = Instant{})
        : m_now(start) {}

    Instant now() const override { return m_now; }
    void set(Instant instant) { m_now = instant; }
    void advance(std::chrono::microseconds step) { m_now += step; }

private:
    Instant m_now;
};

} // namespace quillmarch::testing
