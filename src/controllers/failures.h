#pragma once

#include <QString>

#include <exception>

namespace quillmarch {

// The text form of a caught failure (what() of the exception).
QString errorTextOf(const std::exception_ptr &failure);

// Whether the service refused the session: an HTTP status failure with 401 or 403.
bool isRejectedSession(const std::exception_ptr &failure);

} // namespace quillmarch
