/*
 * Keeps, by directory handle, the names the reader knows in each directory of an arrived tree.
 * Arrived and Listed start a directory's record afresh; Set and Erase then adjust it name by name,
 * and Find answers from the result. A lost directory keeps its record with `held` cleared, so it
 * is still tracked until Clear.
 */
#include "ToldTrees.h"

namespace KivFileEvent {

void ToldTrees::Arrived(const FileHandleKey& directory) {
    // Told afresh: the reader holds only what its walk lists, nothing from before.
    Directory& arrived = directories_[directory];
    // An earlier Lost may have cleared this; `walked` is left as it was.
    arrived.held = true;
    arrived.files.clear();
    arrived.directories.clear();
}

void ToldTrees::Listed(const FileHandleKey& directory, const std::vector<FoundEntry>& entries) {
    // This reference survives the insertions in the loop, since a rehash of an unordered_map moves
    // no element.
    Directory& listed = directories_[directory];
    // A directory walked again is told afresh.
    listed.files.clear();
    listed.directories.clear();
    // A directory must be listed before those in it: its turn here empties their records, and
    // would wipe names already filled in.
    for (const FoundEntry& entry : entries) {
        if (!entry.directory) {
            listed.files.insert(entry.name);
            continue;
        }
        listed.directories[entry.name] = entry.key;
        if (!entry.key.empty()) {
            // Listed next, if it holds anything: nothing told of it before stands.
            Directory& child = directories_[entry.key];
            child.held = true;
            child.walked = true;
            child.files.clear();
            child.directories.clear();
        }
    }
}

bool ToldTrees::Held(const FileHandleKey& directory) const {
    auto found = directories_.find(directory);
    return found != directories_.end() && found->second.held;
}

bool ToldTrees::PlacedByWalk(const FileHandleKey& directory) const {
    auto found = directories_.find(directory);
    return found != directories_.end() && found->second.walked;
}

// Does nothing for an untracked directory, so an event alone starts no record.
void ToldTrees::PlacedByEvent(const FileHandleKey& directory) {
    auto found = directories_.find(directory);
    if (found != directories_.end()) found->second.walked = false;
}

// Marks this directory alone; the ones recorded below it keep their own `held`.
void ToldTrees::Lost(const FileHandleKey& directory) {
    auto found = directories_.find(directory);
    if (found != directories_.end()) found->second.held = false;
}

std::optional<ToldTrees::Told> ToldTrees::Find(const FileHandleKey& directory, const std::string& name) const {
    auto found = directories_.find(directory);
    if (found == directories_.end()) return std::nullopt;
    auto child = found->second.directories.find(name);
    if (child != found->second.directories.end()) return Told{true, child->second};
    if (found->second.files.count(name)) return Told{false, FileHandleKey()};
    return std::nullopt;
}

void ToldTrees::Set(const FileHandleKey& directory, const std::string& name, const Told& told) {
    auto found = directories_.find(directory);
    if (found == directories_.end()) return;
    Directory& at = found->second;
    auto child = at.directories.find(name);
    if (child != at.directories.end()) {
        // Copied because the erase destroys the original. If the name held directory A and is now
        // told as B or as a file, A is lost; told as A again, it stays held.
        FileHandleKey was = child->second;
        at.directories.erase(child);
        if (!was.empty() && was != told.object) Lost(was);
    }
    // `found` stays valid: Lost changes no table's size.
    if (told.directory) {
        at.files.erase(name);
        at.directories[name] = told.object;
    } else {
        at.files.insert(name);
    }
}

void ToldTrees::Erase(const FileHandleKey& directory, const std::string& name, bool lost) {
    auto found = directories_.find(directory);
    if (found == directories_.end()) return;
    Directory& at = found->second;
    at.files.erase(name);
    auto child = at.directories.find(name);
    if (child == at.directories.end()) return;
    FileHandleKey object = child->second;
    at.directories.erase(child);
    // With `lost` false the directory only leaves this name and stays held, as for a move.
    if (lost && !object.empty()) Lost(object);
}

}  // namespace KivFileEvent
