#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "FSGrabMsg.h"
#include "WatchIndex.h"

// One watch: the parent's descriptor fields and the UTF-8 form of its path,
// made once when the watch is added; all matching uses the UTF-8 form.
struct FSGrabEntry {
    std::wstring path;
    bool recursive = false;
    uint64_t cookie = 0xFFF;
    std::string utf8Path;
};

// The watches in the order their adddir messages came, with an index over
// their directories so that a lookup does not depend on how many there are.
// Changed only through AddDir and RemoveDir, which keep the two in step.
// A removal only marks its entries; they are swept out together at the next
// look, so that removing many one by one costs each a lookup, not a move of
// all the entries after it. Pointers to entries hold until the next change.
class WatchList {
public:
    const std::vector<FSGrabEntry>& Entries() const {
        Compact();
        return entries_;
    }

private:
    friend bool AddDir(WatchList&, const KivFileEvent::PathDescriptor&);
    friend bool RemoveDir(WatchList&, const KivFileEvent::PathDescriptor&, std::vector<FSGrabEntry>*);
    friend const FSGrabEntry* FindWatch(const WatchList&, std::string_view);

    void Compact() const;

    // Mutable for Compact, which changes what they hold but not what they mean.
    mutable std::vector<FSGrabEntry> entries_;
    mutable std::vector<uint64_t> orders_;  // each entry's order number, ascending
    mutable std::vector<bool> gone_;        // removed, still to be swept out
    mutable size_t goneCount_ = 0;
    uint64_t nextOrder_ = 0;
    WatchIndex index_;
    // The order numbers of the entries with each wide path, ascending, so
    // that a removal compares only the entries it may take.
    std::unordered_map<std::wstring, std::vector<uint64_t>> byPath_;
};

// Appends the watch; equal entries may repeat. Always true.
bool AddDir(WatchList& watchList, const KivFileEvent::PathDescriptor& descriptor);
// Removes every entry equal to the descriptor in path, flag and cookie; true
// when any went. The entries that went are appended to `removed`, if given.
bool RemoveDir(WatchList& watchList, const KivFileEvent::PathDescriptor& descriptor,
               std::vector<FSGrabEntry>* removed = nullptr);

// The rule of one watch: whether `entry` takes `path` (UTF-8 bytes as the
// kernel gave them), hidden names aside. A recursive watch takes its own
// directory and everything below it, on whole components only (/a/docs does
// not take /a/docsx/f); one without takes its direct children.
bool MatchesWatch(const FSGrabEntry& entry, std::string_view path);
// Whether the path's last component begins with '.': such a path is never reported.
bool IsHidden(std::string_view path);

// The first added watch that takes `path`, or null: none does, or it is hidden.
const FSGrabEntry* FindWatch(const WatchList& watchList, std::string_view path);
// The same answer by walking the entries in order: the definition that the
// index must give.
const FSGrabEntry* FindWatchByWalk(const std::vector<FSGrabEntry>& entries, std::string_view path);
// FindWatch's entry, copied into `descriptor`; untouched without a match.
bool GetWatchPath(const WatchList& watchList, std::string_view path, KivFileEvent::PathDescriptor& descriptor);
