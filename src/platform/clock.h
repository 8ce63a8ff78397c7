#pragma once

#include "platform/instant.h"

namespace quillmarch {

// The wall clock, injectable so that tests can fix the time.
class Clock {
public:
    virtual ~Clock() = default;
    virtual Instant now() const = 0;
};

class SystemClock final : public Clock {
public:
    Instant now() const override;
};

} // namespace quillmarch
