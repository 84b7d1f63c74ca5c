#include "WatchList.h"

#include <algorithm>

#include "StringConversions.h"

bool AddDir(WatchList& watchList, const KivFileEvent::PathDescriptor& descriptor) {
    // The UTF-8 form is made once here so that no kernel path ever costs a conversion.
    FSGrabEntry entry;
    entry.path = descriptor.path;
    entry.recursive = descriptor.recursive;
    entry.cookie = descriptor.cookie;
    entry.utf8Path = quokka::Utilities::convertWideToUtf8String(descriptor.path);
    const uint64_t order = watchList.nextOrder_++;
    watchList.index_.Add(entry.utf8Path, entry.recursive, order);
    watchList.byPath_[entry.path].push_back(order);
    watchList.entries_.push_back(std::move(entry));
    watchList.orders_.push_back(order);
    watchList.gone_.push_back(false);
    return true;
}

bool RemoveDir(WatchList& watchList, const KivFileEvent::PathDescriptor& descriptor,
               std::vector<FSGrabEntry>* removed) {
    auto samePath = watchList.byPath_.find(descriptor.path);
    if (samePath == watchList.byPath_.end()) return false;
    const std::vector<uint64_t>& orders = watchList.orders_;
    std::vector<uint64_t>& candidates = samePath->second;
    size_t kept = 0;
    for (uint64_t order : candidates) {
        const size_t at = static_cast<size_t>(std::lower_bound(orders.begin(), orders.end(), order) - orders.begin());
        const FSGrabEntry& entry = watchList.entries_[at];
        if (entry.recursive != descriptor.recursive || entry.cookie != descriptor.cookie) {
            candidates[kept++] = order;
            continue;
        }
        watchList.index_.Remove(entry.utf8Path, entry.recursive, order);
        if (removed) removed->push_back(entry);
        watchList.gone_[at] = true;
        ++watchList.goneCount_;
    }
    if (kept == candidates.size()) return false;
    candidates.resize(kept);
    if (candidates.empty()) watchList.byPath_.erase(samePath);
    // Swept here too once most are gone, so that a list that nobody looks
    // at does not keep them all.
    if (watchList.goneCount_ * 2 > watchList.entries_.size()) watchList.Compact();
    return true;
}

void WatchList::Compact() const {
    if (goneCount_ == 0) return;
    // In place, so the entries that stay keep the order of their adddir messages.
    size_t kept = 0;
    for (size_t i = 0; i < entries_.size(); ++i) {
        if (gone_[i]) continue;
        if (kept != i) {
            entries_[kept] = std::move(entries_[i]);
            orders_[kept] = orders_[i];
        }
        ++kept;
    }
    entries_.resize(kept);
    orders_.resize(kept);
    gone_.assign(kept, false);
    goneCount_ = 0;
}

bool IsHidden(std::string_view path) {
    const std::string_view::size_type lastSlash = path.rfind('/');
    const std::string_view::size_type nameStart = lastSlash == std::string_view::npos ? 0 : lastSlash + 1;
    return nameStart < path.size() && path[nameStart] == '.';
}

bool MatchesWatch(const FSGrabEntry& entry, std::string_view path) {
    const std::string& watched = entry.utf8Path;
    if (path.substr(0, watched.size()) != watched) return false;
    if (!entry.recursive) {
        // Exactly the watched path, a '/', and a name without one.
        return path.rfind('/') == watched.size();
    }
    // The empty watch stands before the first component of any path, and one
    // that ends in '/' ends on a boundary already.
    return watched.empty() || path.size() == watched.size() || watched.back() == '/' || path[watched.size()] == '/';
}

const FSGrabEntry* FindWatchByWalk(const std::vector<FSGrabEntry>& entries, std::string_view path) {
    if (IsHidden(path)) return nullptr;
    for (const FSGrabEntry& entry : entries) {
        if (MatchesWatch(entry, path)) return &entry;
    }
    return nullptr;
}

const FSGrabEntry* FindWatch(const WatchList& watchList, std::string_view path) {
    if (IsHidden(path)) return nullptr;
    watchList.Compact();
    const uint64_t order = watchList.index_.Earliest(path);
    if (order == WatchIndex::NONE) return nullptr;
    const std::vector<uint64_t>& orders = watchList.orders_;
    const size_t position = static_cast<size_t>(std::lower_bound(orders.begin(), orders.end(), order) - orders.begin());
    return &watchList.entries_[position];
}

bool GetWatchPath(const WatchList& watchList, std::string_view path, KivFileEvent::PathDescriptor& descriptor) {
    const FSGrabEntry* entry = FindWatch(watchList, path);
    if (entry == nullptr) return false;
    descriptor.path = entry->path;
    descriptor.recursive = entry->recursive;
    descriptor.cookie = entry->cookie;
    return true;
}
