#include "WatchIndex.h"

#include <algorithm>

namespace {

// FNV-1a, so that the hash of every prefix falls out of one pass over a path.
constexpr uint64_t HASH_START = 14695981039346656037ull;
constexpr uint64_t HASH_FACTOR = 1099511628211ull;

uint64_t HashStep(uint64_t hash, char byte) {
    return (hash ^ static_cast<unsigned char>(byte)) * HASH_FACTOR;
}

uint64_t Hash(std::string_view text) {
    uint64_t hash = HASH_START;
    for (char byte : text) hash = HashStep(hash, byte);
    return hash;
}

}  // namespace

void WatchIndex::Table::Add(const std::string& utf8Path, uint64_t order) {
    auto text = std::make_unique<const std::string>(utf8Path);
    const Key key{*text, Hash(*text)};
    auto bucket = buckets.find(key);
    if (bucket == buckets.end()) {
        // The key refers to the bytes the bucket keeps, which stay where they are.
        bucket = buckets.emplace(key, Bucket{std::move(text), {}}).first;
    }
    std::vector<uint64_t>& orders = bucket->second.orders;
    orders.insert(std::upper_bound(orders.begin(), orders.end(), order), order);
    if (lengths.size() <= utf8Path.size()) lengths.resize(utf8Path.size() + 1, 0);
    ++lengths[utf8Path.size()];
}

void WatchIndex::Table::Remove(const std::string& utf8Path, uint64_t order) {
    auto bucket = buckets.find(Key{utf8Path, Hash(utf8Path)});
    if (bucket == buckets.end()) return;
    std::vector<uint64_t>& orders = bucket->second.orders;
    auto found = std::lower_bound(orders.begin(), orders.end(), order);
    if (found == orders.end() || *found != order) return;
    orders.erase(found);
    --lengths[utf8Path.size()];
    if (orders.empty()) buckets.erase(bucket);
}

uint64_t WatchIndex::Table::Earliest(std::string_view prefix, uint64_t hash) const {
    if (prefix.size() >= lengths.size() || lengths[prefix.size()] == 0) return NONE;
    auto bucket = buckets.find(Key{prefix, hash});
    return bucket == buckets.end() ? NONE : bucket->second.orders.front();
}

void WatchIndex::Add(const std::string& utf8Path, bool recursive, uint64_t order) {
    (recursive ? recursive_ : directChildren_).Add(utf8Path, order);
}

void WatchIndex::Remove(const std::string& utf8Path, bool recursive, uint64_t order) {
    (recursive ? recursive_ : directChildren_).Remove(utf8Path, order);
}

uint64_t WatchIndex::Earliest(std::string_view path) const {
    const size_t lastSlash = path.rfind('/');
    uint64_t earliest = NONE;
    uint64_t hash = HASH_START;
    for (size_t length = 0;; ++length) {
        // `hash` is now that of path[0, length). A recursive watch takes the
        // path when it is the empty prefix, the whole path, or a prefix that
        // ends just before or just after a '/'; a watch of direct children
        // only when it is the prefix before the last '/'.
        const bool atEnd = length == path.size();
        const bool beforeSlash = !atEnd && path[length] == '/';
        const bool afterSlash = length > 0 && path[length - 1] == '/';
        if (length == 0 || atEnd || beforeSlash || afterSlash) {
            earliest = std::min(earliest, recursive_.Earliest(path.substr(0, length), hash));
        }
        if (length == lastSlash) {
            earliest = std::min(earliest, directChildren_.Earliest(path.substr(0, length), hash));
        }
        if (atEnd) return earliest;
        hash = HashStep(hash, path[length]);
    }
}
