/*
 * Checks the path's text first and the file system last, stopping at the first failure, so
 * `reason` names a single cause and is left untouched on success.
 */
#include "WatchPathCheck.h"

#include <sys/stat.h>

namespace KivFileEvent {

bool WatchPathCanMatch(const std::string& path, bool recursive, std::string& reason) {
    // Ahead of the rest because back() needs a character and an empty path would otherwise count
    // as relative.
    if (path.empty()) return true;
    if (path.find('\0') != std::string::npos) {
        reason = "the path holds a NUL byte, which no file name can";
        return false;
    }
    if (path[0] != '/') {
        reason = "the path is relative: events carry absolute paths";
        return false;
    }
    if (path.back() == '/' && !recursive) {
        reason = "the path ends in '/', which without recursion matches no event's path";
        return false;
    }
    // A recursive watch may end in one '/': it matches on that boundary.
    const size_t end = path.back() == '/' ? path.size() - 1 : path.size();
    // For a recursive "/a//", `end` is 3: "a" fills 1 to 2, then `start` 3 meets the slash at 3
    // and the empty component is refused. For "/", `end` is 0 and the loop is skipped.
    for (size_t start = 1; start <= end;) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos || slash > end) slash = end;
        const std::string component = path.substr(start, slash - start);
        if (component.empty() || component == "." || component == "..") {
            reason = "the path has a" + std::string(component.empty() ? "n empty ('//')" : " '" + component + "'") +
                     " component: events carry canonical paths";
            return false;
        }
        start = slash + 1;
    }
    struct stat info;
    // Any failure of stat() passes, a denied lookup as much as a missing path.
    if (stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) {
        reason = "it is not a directory";
        return false;
    }
    return true;
}

}  // namespace KivFileEvent
