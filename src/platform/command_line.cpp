/*
 * Masks an argument's tail; a `keep` at or past its end changes nothing.
 */
#include "platform/command_line.h"

#include <cstring>

namespace quillmarch {

void overwriteArgument(char *argument, std::size_t keep) {
    const std::size_t length = std::strlen(argument);
    if (keep < length)
        std::memset(argument + keep, 'x', length - keep);
}

} // namespace quillmarch
