#include "WatchList.h"

#include <algorithm>

#include "StringConversions.h"

bool AddDir(std::vector<FSGrabEntry>& watchList, const KivFileEvent::PathDescriptor& descriptor) {
    // The UTF-8 form is made once here so that no kernel path ever costs a conversion.
    FSGrabEntry entry;
    entry.path = descriptor.path;
    entry.recursive = descriptor.recursive;
    entry.cookie = descriptor.cookie;
    entry.utf8Path = quokka::Utilities::convertWideToUtf8String(descriptor.path);
    watchList.push_back(std::move(entry));
    return true;
}

bool RemoveDir(std::vector<FSGrabEntry>& watchList, const KivFileEvent::PathDescriptor& descriptor) {
    // remove_if is stable, so the entries that stay keep the order of their adddir messages.
    auto firstRemoved = std::remove_if(watchList.begin(), watchList.end(), [&](const FSGrabEntry& entry) {
        return entry.path == descriptor.path && entry.recursive == descriptor.recursive &&
               entry.cookie == descriptor.cookie;
    });
    bool removed = firstRemoved != watchList.end();
    watchList.erase(firstRemoved, watchList.end());
    return removed;
}

namespace {

bool HasPrefix(const std::string& path, const std::string& prefix) {
    return path.size() >= prefix.size() && path.compare(0, prefix.size(), prefix) == 0;
}

// `path` begins with `watched`; a recursive watch owns it only when that prefix is a
// whole number of components, so /a/docs does not report /a/docsx/f. The empty prefix
// stands before the first component of any path and so always ends on a boundary.
bool EndsOnComponentBoundary(const std::string& path, const std::string& watched) {
    return watched.empty() || path.size() == watched.size() || watched.back() == '/' || path[watched.size()] == '/';
}

}  // namespace

bool GetWatchPath(std::vector<FSGrabEntry>& watchList, const std::string& path,
                  KivFileEvent::PathDescriptor& descriptor) {
    const std::string::size_type lastSlash = path.rfind('/');
    const std::string::size_type nameStart = lastSlash == std::string::npos ? 0 : lastSlash + 1;
    if (nameStart < path.size() && path[nameStart] == '.') return false;

    for (const FSGrabEntry& entry : watchList) {
        if (!HasPrefix(path, entry.utf8Path)) continue;
        const bool matches =
            entry.recursive ? EndsOnComponentBoundary(path, entry.utf8Path) : lastSlash == entry.utf8Path.size();
        if (!matches) continue;
        descriptor.path = entry.path;
        descriptor.recursive = entry.recursive;
        descriptor.cookie = entry.cookie;
        return true;
    }
    return false;
}
