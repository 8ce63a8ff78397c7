#pragma once

#include <cstddef>

namespace quillmarch {

// Overwrites, in place, the bytes of one of the process's own command-line arguments from `keep` on with
// 'x', so that the command line other users can read (/proc/<pid>/cmdline, ps) no longer carries what
// was there: the way database clients hide a password given on their command line. The argument keeps
// its length; anything that copied it before still has the copy.
void overwriteArgument(char *argument, std::size_t keep);

} // namespace quillmarch
