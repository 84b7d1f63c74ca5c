#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <dirent.h>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "FSGrabMsg.h"
#include "ScratchFiles.h"

// Trees written from short descriptions, and events as short lines that can
// be applied to a listing as a consumer would, for the tests of snapshots and
// rescans.
namespace ResyncTest {

// "d NAME" makes a directory, "f NAME TEXT" a file holding TEXT (may be empty).
inline bool MakeTree(const std::string& root, const std::vector<std::string>& items) {
    for (const std::string& item : items) {
        std::string rest = item.substr(2);
        if (item[0] == 'd') {
            if (mkdir((root + "/" + rest).c_str(), 0755) != 0) return false;
        } else {
            size_t space = rest.find(' ');
            std::string name = rest.substr(0, space);
            std::string text = space == std::string::npos ? "" : rest.substr(space + 1);
            if (!KivTest::WriteFile(root + "/" + name, text)) return false;
        }
    }
    return true;
}

inline std::string Relative(const std::string& root, const std::string& path) {
    return path.compare(0, root.size() + 1, root + "/") == 0 ? path.substr(root.size() + 1) : path;
}

// An event as a line with paths below `root`: "created dir a", "renamed b -> c", "modified f".
inline std::string Line(const FSGrabMsg& msg, const std::string& root) {
    std::string verb;
    bool directory = false;
    switch (msg.event) {
        case KivFileEvent::FileCreated:
            verb = "created";
            break;
        case KivFileEvent::DirCreated:
            verb = "created";
            directory = true;
            break;
        case KivFileEvent::FileDeleted:
            verb = "deleted";
            break;
        case KivFileEvent::DirDeleted:
            verb = "deleted";
            directory = true;
            break;
        case KivFileEvent::FileRenamed:
            verb = "renamed";
            break;
        case KivFileEvent::DirRenamed:
            verb = "renamed";
            directory = true;
            break;
        case KivFileEvent::FileModified:
            verb = "modified";
            break;
        case KivFileEvent::EventsDropped:
            return "dropped";
        case KivFileEvent::ResyncDone:
            return "resync done";
        default:
            return "event " + std::to_string(static_cast<int>(msg.event));
    }
    std::string line = verb + (directory ? " dir " : " ") + Relative(root, msg.path);
    if (!msg.newPath.empty()) line += " -> " + Relative(root, msg.newPath);
    return line;
}

inline std::vector<std::string> Lines(const std::vector<FSGrabMsg>& messages, const std::string& root) {
    std::vector<std::string> lines;
    for (const FSGrabMsg& msg : messages) lines.push_back(Line(msg, root));
    return lines;
}

// Sets a file's modification time to `seconds` after the epoch, leaving its content.
inline bool SetModificationTime(const std::string& path, time_t seconds) {
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

// The entries of a real tree that events can name, by relative path (true
// for a directory): names that are not hidden, also below hidden directories.
inline std::map<std::string, bool> Listing(const std::string& root, bool recursive, const std::string& below = "") {
    std::map<std::string, bool> listing;
    DIR* dir = opendir((below.empty() ? root : root + "/" + below).c_str());
    if (dir == nullptr) return listing;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        std::string path = below.empty() ? name : below + "/" + name;
        struct stat status;
        if (lstat((root + "/" + path).c_str(), &status) != 0) continue;
        bool directory = S_ISDIR(status.st_mode);
        if (name[0] != '.') listing[path] = directory;
        if (directory && recursive) {
            std::map<std::string, bool> inner = Listing(root, recursive, path);
            listing.insert(inner.begin(), inner.end());
        }
    }
    closedir(dir);
    return listing;
}

// Applies event lines (as Line writes them) one after the other to a
// listing, as a consumer would; false with the reason at the first line that
// does not fit what the lines before it left. With `replace`, a created or
// renamed entry replaces what its name held, and a deleted directory takes
// its entries with it: how a rename over a name, an exchange and a move out
// of the tree read.
inline bool Apply(std::map<std::string, bool>& listing, const std::vector<std::string>& lines, std::string& why,
                  bool replace = false) {
    auto parentKnown = [&](const std::string& path) {
        size_t slash = path.rfind('/');
        if (slash == std::string::npos) return true;
        std::string parent = path.substr(0, slash);
        if (parent[0] == '.' || parent.find("/.") != std::string::npos) return true;
        auto found = listing.find(parent);
        return found != listing.end() && found->second;
    };
    auto hasChildren = [&](const std::string& path) {
        auto next = listing.upper_bound(path + "/");
        auto first = listing.lower_bound(path + "/");
        return first != listing.end() && first->first.compare(0, path.size() + 1, path + "/") == 0 && next != first;
    };
    // Takes the entry and what is below it; false when that is not allowed.
    auto clear = [&](const std::string& path) {
        if (!replace) return listing.count(path) == 0;
        for (auto it = listing.begin(); it != listing.end();)
            it = it->first == path || it->first.compare(0, path.size() + 1, path + "/") == 0 ? listing.erase(it)
                                                                                             : std::next(it);
        return true;
    };
    for (const std::string& line : lines) {
        why = line;
        size_t space = line.find(' ');
        std::string verb = line.substr(0, space);
        std::string rest = line.substr(space + 1);
        bool directory = rest.compare(0, 4, "dir ") == 0;
        if (directory) rest = rest.substr(4);
        if (verb == "created") {
            if (!parentKnown(rest) || !clear(rest)) return false;
            listing[rest] = directory;
        } else if (verb == "deleted") {
            auto found = listing.find(rest);
            if (found == listing.end() || found->second != directory || (!replace && hasChildren(rest))) return false;
            listing.erase(found);
            clear(rest);
        } else if (verb == "modified") {
            auto found = listing.find(rest);
            if (found == listing.end() || found->second) return false;
        } else if (verb == "renamed") {
            size_t arrow = rest.find(" -> ");
            std::string from = rest.substr(0, arrow);
            std::string to = rest.substr(arrow + 4);
            auto found = listing.find(from);
            if (found == listing.end() || found->second != directory || !parentKnown(to) || to == from ||
                to.compare(0, from.size() + 1, from + "/") == 0 || !clear(to))
                return false;
            std::map<std::string, bool> moved;
            for (auto it = listing.begin(); it != listing.end();) {
                if (it->first == from || it->first.compare(0, from.size() + 1, from + "/") == 0) {
                    moved[to + it->first.substr(from.size())] = it->second;
                    it = listing.erase(it);
                } else {
                    ++it;
                }
            }
            listing.insert(moved.begin(), moved.end());
        } else {
            return false;
        }
    }
    why.clear();
    return true;
}

inline std::vector<std::string> Sorted(std::vector<std::string> lines) {
    std::sort(lines.begin(), lines.end());
    return lines;
}

}  // namespace ResyncTest
