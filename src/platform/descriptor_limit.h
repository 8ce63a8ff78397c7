#pragma once

#include <sys/resource.h>

namespace quillmarch {

// Raises this process's soft limit on open descriptors to its hard limit, as servers do, and answers the
// soft limit in force afterwards (-1 when it cannot be read). The default soft limit (1024 on most
// desktops) is low enough that a flood of local connections, or a long recording's join, could leave a
// segment unsealed for want of a descriptor; the hard limit is the administrator's real ceiling. Called
// once, early in the recorder's start, before any thread of its own exists.
rlim_t raiseDescriptorLimit();

} // namespace quillmarch
