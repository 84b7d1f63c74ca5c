#pragma once

#include <string>

#include "UniqueFd.h"

// Opening -o FILE. fsgrab runs as root and the file may lie in a directory
// that another user writes, who could have put a link or a file of their own
// there to receive lines whose text they partly choose.
namespace Fsgrab {

// Opens FILE for appending: never through a symbolic link in its last
// component, only a regular file, a new one made 0600 (less by the umask). In
// a directory that anyone but fsgrab's own user can write (one owned by
// another, or with a group or other write bit), an existing file must be
// fsgrab's user's own and have one link. Blocks on nothing (a FIFO is
// refused, not waited on). False with `error` naming FILE and the reason.
bool OpenOutputFile(const std::string& path, KivCore::UniqueFd& file, std::string& error);

}  // namespace Fsgrab
