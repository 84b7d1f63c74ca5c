#pragma once

#include <string>
#include <vector>

// A seccomp filter that lets through only the system calls named, for this
// architecture's native calling convention; any other call kills the whole
// process at once (SIGSYS), as does a call made by another convention (x32,
// or 32-bit calls on a 64-bit kernel).
namespace KivFileEvent {

constexpr long kAnyArgument = -1;

// A call let through: with any arguments, or only with this first argument
// (an int, such as prctl's option).
struct AllowedCall {
    long number;
    long firstArgument = kAnyArgument;
};

// Installs the filter on every thread of the process (TSYNC), after setting
// no-new-privileges, which the kernel requires of a process without
// CAP_SYS_ADMIN. False with `error` when the kernel refused it.
bool AllowOnlySystemCalls(const std::vector<AllowedCall>& allowed, std::string& error);

}  // namespace KivFileEvent
