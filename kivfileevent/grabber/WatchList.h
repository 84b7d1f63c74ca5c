#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "FSGrabMsg.h"

// One watch: the parent's descriptor fields and the UTF-8 form of its path,
// made once when the watch is added; all matching uses the UTF-8 form.
struct FSGrabEntry {
    std::wstring path;
    bool recursive = false;
    uint64_t cookie = 0xFFF;
    std::string utf8Path;
};

// Appends the watch; equal entries may repeat. Always true.
bool AddDir(std::vector<FSGrabEntry>& watchList, const KivFileEvent::PathDescriptor& descriptor);
// Removes every entry equal to the descriptor in path, flag and cookie; true when any went.
bool RemoveDir(std::vector<FSGrabEntry>& watchList, const KivFileEvent::PathDescriptor& descriptor);
// Finds the first watch that reports `path` (UTF-8 bytes as the kernel gave
// them) and copies its descriptor fields out; `descriptor` is untouched without a match.
bool GetWatchPath(std::vector<FSGrabEntry>& watchList, const std::string& path,
                  KivFileEvent::PathDescriptor& descriptor);
