#pragma once

#include <string>
#include <vector>
#include <sys/types.h>

// The process's mount table as /proc/self/mountinfo shows it. Free
// functions without state: any thread may call them.
namespace KivFileEvent {

struct MountEntry {
    int mountId = 0;
    dev_t device = 0;        // major:minor of the filesystem
    std::string root;        // the filesystem's directory mounted here ("/" for its root)
    std::string mountPoint;  // absolute path, escapes undone
    std::string filesystemType;
};

// Undoes the octal escapes (\040, \011, \012, \134) that mountinfo writes for
// space, tab, newline and backslash. A backslash that starts no such escape is kept.
std::string UnescapeMountField(const std::string& field);

// Parses mountinfo text; lines that do not have the documented shape are skipped.
std::vector<MountEntry> ParseMountTable(const std::string& text);

// Reads the whole table from an open mountinfo descriptor, from its start.
// False with errno set when the read fails.
bool ReadMountTable(int mountinfoFd, std::vector<MountEntry>& mounts);

}  // namespace KivFileEvent
