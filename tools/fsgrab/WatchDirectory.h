#pragma once

#include <string>

// Turning a DIR argument into the watch that the grabber can match.
namespace Fsgrab {

struct WatchDirectory {
    std::string canonical;  // absolute, symbolic links resolved, UTF-8
};

// The kernel reports resolved paths, so a relative or symlinked DIR would never
// match as typed. False with `error` naming the argument when it does not
// exist, is not a directory, or resolves to a path that is not valid UTF-8.
bool ResolveWatchDirectory(const std::string& argument, WatchDirectory& directory, std::string& error);

}  // namespace Fsgrab
