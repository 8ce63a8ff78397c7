/*
 * Reads the descriptor limit, lifts its soft part to the hard part, and falls back to the
 * unchanged soft value when setting fails.
 */
#include "platform/descriptor_limit.h"

#include <sys/resource.h>

namespace quillmarch {

rlim_t raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return rlim_t(-1);
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            return raised.rlim_cur;
    }
    return limit.rlim_cur;
}

} // namespace quillmarch
