/*
 * Tries realpath on the whole path first; only if that fails does it split the path into
 * components, resolve the longest leading part it can and append the rest as written.
 */
#include "WatchPath.h"

#include <climits>
#include <cstdlib>
#include <unistd.h>
#include <vector>

namespace KivFileEvent {

namespace {

bool Resolve(const std::string& path, std::string& resolved) {
    // Given a null buffer, realpath allocates the result, hence the free below; on failure
    // `resolved` keeps its old value.
    char* real = realpath(path.c_str(), nullptr);
    if (real == nullptr) return false;
    resolved = real;
    free(real);
    return true;
}

}  // namespace

std::string CanonicalWatchPath(const std::string& directory) {
    // realpath would stop at an embedded NUL and resolve a shorter, different path.
    if (directory.empty() || directory.find('\0') != std::string::npos) return directory;
    std::string absolute = directory;
    if (absolute[0] != '/') {
        char here[PATH_MAX];
        if (getcwd(here, sizeof here) == nullptr) return directory;
        absolute = std::string(here) + "/" + directory;
    }
    std::string resolved;
    if (Resolve(absolute, resolved)) return resolved == "/" ? std::string() : resolved;

    std::vector<std::string> names;
    for (size_t start = 1; start <= absolute.size();) {
        size_t slash = absolute.find('/', start);
        if (slash == std::string::npos) slash = absolute.size();
        std::string name = absolute.substr(start, slash - start);
        if (!name.empty() && name != ".") names.push_back(std::move(name));
        start = slash + 1;
    }
    // The longest leading part that exists; ".." past it stays for the grabber to refuse.
    size_t existing = names.size();
    std::string prefix;
    // With /a/link to /b and no x in it, /a/link/x/y fails, /a/link/x fails, /a/link gives /b: the
    // result is /b/x/y.
    for (; existing > 0; --existing) {
        std::string part;
        for (size_t i = 0; i < existing; ++i) part += "/" + names[i];
        if (Resolve(part, prefix)) break;
    }
    // A prefix of "/" would make the first appended name start with "//".
    if (existing == 0 || prefix == "/") prefix.clear();
    for (size_t i = existing; i < names.size(); ++i) prefix += "/" + names[i];
    return prefix;
}

}  // namespace KivFileEvent
