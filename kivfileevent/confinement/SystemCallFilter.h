#pragma once

#include <string>
#include <vector>

// A seccomp filter that lets through only the system calls named, for this
// architecture's native calling convention; any other call kills the whole
// process at once (SIGSYS), as does a call made by another convention (x32,
// or 32-bit calls on a 64-bit kernel).
namespace KivFileEvent {

// Installs the filter on every thread of the process (TSYNC), after setting
// no-new-privileges, which the kernel requires of a process without
// CAP_SYS_ADMIN. False with `error` when the kernel refused it.
bool AllowOnlySystemCalls(const std::vector<long>& allowed, std::string& error);

}  // namespace KivFileEvent
