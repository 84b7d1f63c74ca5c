#include "ToldTrees.h"

namespace KivFileEvent {

void ToldTrees::Arrived(const FileHandleKey& directory) {
    // Told afresh: the reader holds only what its walk lists, nothing from before.
    Directory& arrived = directories_[directory];
    arrived.held = true;
    arrived.entries.clear();
}

void ToldTrees::Listed(const FileHandleKey& directory, const std::vector<FoundEntry>& entries) {
    Directory& listed = directories_[directory];
    // A directory walked again is told afresh.
    listed.entries.clear();
    listed.entries.reserve(entries.size());
    for (const FoundEntry& entry : entries) {
        listed.entries[entry.name] = Told{entry.directory, entry.key};
        if (entry.directory && !entry.key.empty()) {
            // Listed next, if it holds anything: nothing told of it before stands.
            Directory& child = directories_[entry.key];
            child.held = true;
            child.walked = true;
            child.entries.clear();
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

void ToldTrees::PlacedByEvent(const FileHandleKey& directory) {
    auto found = directories_.find(directory);
    if (found != directories_.end()) found->second.walked = false;
}

void ToldTrees::Lost(const FileHandleKey& directory) {
    auto found = directories_.find(directory);
    if (found != directories_.end()) found->second.held = false;
}

const ToldTrees::Told* ToldTrees::Find(const FileHandleKey& directory, const std::string& name) const {
    auto found = directories_.find(directory);
    if (found == directories_.end()) return nullptr;
    auto entry = found->second.entries.find(name);
    return entry == found->second.entries.end() ? nullptr : &entry->second;
}

void ToldTrees::Set(const FileHandleKey& directory, const std::string& name, const Told& told) {
    auto found = directories_.find(directory);
    if (found == directories_.end()) return;
    Told& entry = found->second.entries[name];
    if (entry.directory && !entry.object.empty() && entry.object != told.object) Lost(entry.object);
    entry = told;
}

void ToldTrees::Erase(const FileHandleKey& directory, const std::string& name, bool lost) {
    auto found = directories_.find(directory);
    if (found == directories_.end()) return;
    auto entry = found->second.entries.find(name);
    if (entry == found->second.entries.end()) return;
    FileHandleKey object = entry->second.directory ? entry->second.object : FileHandleKey();
    found->second.entries.erase(entry);
    if (lost && !object.empty()) Lost(object);
}

}  // namespace KivFileEvent
