#include "WatchDirectory.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>

#include "EventText.h"
#include "StringConversions.h"

namespace Fsgrab {

bool ResolveWatchDirectory(const std::string& argument, WatchDirectory& directory, std::string& error) {
    const std::string named = "'" + EscapeForLine(argument) + "'";
    char resolved[PATH_MAX];
    if (realpath(argument.c_str(), resolved) == nullptr) {
        error = "cannot watch " + named + ": " + strerror(errno);
        return false;
    }
    struct stat info;
    if (stat(resolved, &info) != 0) {
        error = "cannot watch " + named + ": " + strerror(errno);
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        error = "cannot watch " + named + ": not a directory";
        return false;
    }
    std::string canonical = resolved;
    // Watches travel as wide text and are matched in its UTF-8 form, which
    // exists only for a path that is valid UTF-8 to begin with.
    std::wstring wide = quokka::Utilities::convertUtf8ToWideString(canonical);
    if (!IsValidUtf8(canonical) || quokka::Utilities::convertWideToUtf8String(wide) != canonical) {
        error = "cannot watch " + named + ": its path '" + EscapeForLine(canonical) + "' is not valid UTF-8";
        return false;
    }
    directory.canonical = canonical;
    return true;
}

}  // namespace Fsgrab
