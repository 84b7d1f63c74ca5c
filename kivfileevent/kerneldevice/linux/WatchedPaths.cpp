/*
 * Answers what a path is to the watches by hash lookups on path strings. Add counts a watch's
 * normalized path in trees_ or flats_, then counts every proper prefix in ancestors_ and the name
 * following it in nextNames_. Remove takes back exactly those counts, so watches that share
 * prefixes do not disturb one another. The queries build no normal form themselves: they expect
 * paths already in it.
 */
#include "WatchedPaths.h"

namespace KivFileEvent {

namespace {

// For "/a/b/c" this visits "/", "/a" and "/a/b", not the path itself; "/" has no proper prefix.
template <typename Visit>
void ForEachProperPrefix(const std::string& path, Visit visit) {
    if (path == "/") return;
    visit(std::string("/"));
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        visit(path.substr(0, slash));
}

// The component of `path` that follows its prefix `prefix`.
std::string NextName(const std::string& path, const std::string& prefix) {
    // The root prefix already ends in its slash: in "/a/b", "/" gives start 1 and "a", while "/a"
    // gives start 3 and "b".
    size_t start = prefix == "/" ? 1 : prefix.size() + 1;
    size_t end = path.find('/', start);
    return path.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

void Count(std::unordered_map<std::string, size_t>& counts, const std::string& key, bool add) {
    if (add) {
        ++counts[key];
        return;
    }
    auto found = counts.find(key);
    // A key at zero must go, because the queries test presence with count() and not the number.
    if (found != counts.end() && --found->second == 0) counts.erase(found);
}

}  // namespace

bool NormalWatchPath(const std::string& path, std::string& normal) {
    if (path.empty()) {
        normal = "/";
        return true;
    }
    if (path[0] != '/') return false;
    normal = path;
    while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    if (normal == "/") return true;
    // Trailing slashes are gone by now, so a zero length means an inner "//". After the last
    // component start is size + 1, which ends the loop.
    for (size_t start = 1; start <= normal.size();) {
        size_t end = normal.find('/', start);
        if (end == std::string::npos) end = normal.size();
        size_t length = end - start;
        if (length == 0 || (length == 1 && normal[start] == '.') ||
            (length == 2 && normal[start] == '.' && normal[start + 1] == '.'))
            return false;
        start = end + 1;
    }
    return true;
}

void WatchedPaths::Add(const std::string& path, bool recursive) {
    std::string normal;
    if (!NormalWatchPath(path, normal)) return;
    Count(recursive ? trees_ : flats_, normal, true);
    ForEachProperPrefix(normal, [&](const std::string& prefix) {
        Count(ancestors_, prefix, true);
        Count(nextNames_[prefix], NextName(normal, prefix), true);
    });
}

void WatchedPaths::Remove(const std::string& path, bool recursive) {
    std::string normal;
    if (!NormalWatchPath(path, normal)) return;
    auto& counts = recursive ? trees_ : flats_;
    // Without this, removing a watch that was never added in this kind would lower prefix counts
    // that belong to other watches.
    if (!counts.count(normal)) return;
    Count(counts, normal, false);
    ForEachProperPrefix(normal, [&](const std::string& prefix) {
        Count(ancestors_, prefix, false);
        auto names = nextNames_.find(prefix);
        if (names == nextNames_.end()) return;
        Count(names->second, NextName(normal, prefix), false);
        // NextNames reports "none" as null, so an emptied map cannot stay.
        if (names->second.empty()) nextNames_.erase(names);
    });
}

Relevance WatchedPaths::Of(const std::string& path) const {
    // A flat watch matches only its own path; the prefix check below asks trees_ alone, so
    // directories under a flat one do not become Inside.
    if (trees_.count(path) || flats_.count(path)) return Relevance::Inside;
    bool inside = false;
    ForEachProperPrefix(path, [&](const std::string& prefix) { inside = inside || trees_.count(prefix); });
    if (inside) return Relevance::Inside;
    return ancestors_.count(path) ? Relevance::Ancestor : Relevance::Outside;
}

const std::unordered_map<std::string, size_t>* WatchedPaths::NextNames(const std::string& path) const {
    auto found = nextNames_.find(path);
    return found == nextNames_.end() ? nullptr : &found->second;
}

bool WatchedPaths::InTree(const std::string& path) const {
    bool inside = trees_.count(path) != 0;
    ForEachProperPrefix(path, [&](const std::string& prefix) { inside = inside || trees_.count(prefix); });
    return inside;
}

Relevance WatchedPaths::OfEntry(const std::string& directoryPath, Relevance directory, const std::string& name) const {
    // Inside and Outside hold for every entry alike; only on the way to a watch does the name
    // decide.
    if (directory != Relevance::Ancestor) return directory;
    std::string path = directoryPath == "/" ? "/" + name : directoryPath + "/" + name;
    if (trees_.count(path)) return Relevance::Inside;  // the watched directory itself
    // With a flat watch on "/a/b", the entry "b" in "/a" is Ancestor here, though Of("/a/b") is
    // Inside.
    return ancestors_.count(path) || flats_.count(path) ? Relevance::Ancestor : Relevance::Outside;
}

}  // namespace KivFileEvent
