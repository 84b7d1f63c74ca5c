#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// The watch list's index: for each watched directory (its UTF-8 bytes, split
// by the recursion flag) the order numbers of its watches, earliest first. A
// lookup costs a pass over the path and one probe per '/' in it, whatever the
// number of watches, and allocates nothing.
class WatchIndex {
public:
    static constexpr uint64_t NONE = UINT64_MAX;

    void Add(const std::string& utf8Path, bool recursive, uint64_t order);
    void Remove(const std::string& utf8Path, bool recursive, uint64_t order);

    // The earliest order among the watches whose rule takes `path` (see
    // MatchesWatch in WatchList.h), NONE when no watch does. The hidden-name
    // rule is the caller's.
    uint64_t Earliest(std::string_view path) const;

private:
    struct Key {
        std::string_view text;  // refers to the directory's Bucket
        uint64_t hash;
        bool operator==(const Key& other) const { return text == other.text; }
    };
    struct KeyHash {
        size_t operator()(const Key& key) const { return static_cast<size_t>(key.hash); }
    };
    struct Bucket {
        std::unique_ptr<const std::string> text;  // where the key's bytes live, never moved
        std::vector<uint64_t> orders;             // ascending
    };
    // One table per flag, and per table how many directories have each byte
    // length, so that a prefix of a length no watch has costs no probe.
    struct Table {
        std::unordered_map<Key, Bucket, KeyHash> buckets;
        std::vector<uint32_t> lengths;

        void Add(const std::string& utf8Path, uint64_t order);
        void Remove(const std::string& utf8Path, uint64_t order);
        uint64_t Earliest(std::string_view prefix, uint64_t hash) const;
    };

    Table recursive_;
    Table directChildren_;
};
