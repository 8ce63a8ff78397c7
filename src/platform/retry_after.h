#pragma once

#include "platform/instant.h"

#include <QString>

#include <optional>

namespace quillmarch {

// The instant a Retry-After header asks the next request to wait for, for an answer that came at
// `answeredAt`: a number of seconds after it, or an HTTP date (the preferred form, and the two older ones
// every recipient must read). None for an empty header or one that reads as neither; a date already past
// and zero seconds give `answeredAt`.
std::optional<Instant> retryAfterInstant(const QString &header, Instant answeredAt);

} // namespace quillmarch
