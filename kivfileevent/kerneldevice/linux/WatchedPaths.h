#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>

// The directories the grabber watches, as path strings, and what a path is to
// them. It answers for more than the watch list reports (a path through a
// symbolic link, a watch whose own directory is not reported) but never for
// less: the watch list stays the judge of what is reported.
namespace KivFileEvent {

enum class Relevance : unsigned char {
    Outside,   // nothing under it is reported
    Ancestor,  // on the way to a watched directory: only the names leading there count
    Inside,    // events in it are reported
};

// Changed by the thread that owns the device clone, read by both of its
// threads; always under the clone's lock.
class WatchedPaths {
public:
    // Counted: equal watches may be added more than once.
    void Add(const std::string& path, bool recursive);
    void Remove(const std::string& path, bool recursive);
    bool Empty() const { return trees_.empty() && flats_.empty(); }

    // What the directory at `path` (absolute, no trailing '/', "/" for the
    // top) is to the watches.
    Relevance Of(const std::string& path) const;
    // Whether the directory at `path` lies in a recursive watch's tree, and
    // with it everything below it.
    bool InTree(const std::string& path) const;
    // What the entry `name` of a directory at `directoryPath` is: an
    // event on it counts unless this is Outside.
    Relevance OfEntry(const std::string& directoryPath, Relevance directory, const std::string& name) const;

    // The names in the directory at `path` that lead on to a watched
    // directory or are one, with how many watches each leads to; null for none.
    const std::unordered_map<std::string, size_t>* NextNames(const std::string& path) const;

    // Each watched directory's path once, whatever the count, with
    // whether any of its watches is recursive.
    const std::unordered_map<std::string, size_t>& Trees() const { return trees_; }
    const std::unordered_map<std::string, size_t>& Flats() const { return flats_; }

private:
    std::unordered_map<std::string, size_t> trees_;                                       // recursive watches by path
    std::unordered_map<std::string, size_t> flats_;                                       // non-recursive ones
    std::unordered_map<std::string, size_t> ancestors_;                                   // proper prefixes of either
    std::unordered_map<std::string, std::unordered_map<std::string, size_t>> nextNames_;  // by ancestor
};

// The directory a watch's path names, in the form this backend builds paths
// in; false for a path that no built path can ever match (relative, or with
// empty, "." or ".." components). A trailing '/' is dropped, and the empty
// path, which the watch list takes as a prefix of every path, is "/".
bool NormalWatchPath(const std::string& path, std::string& normal);

}  // namespace KivFileEvent
