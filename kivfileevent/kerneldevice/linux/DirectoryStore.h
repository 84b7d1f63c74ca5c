#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "FileHandleKey.h"
#include "WatchedPaths.h"

// The directory map's storage, laid out for trees of millions: each directory
// is a 24-byte record found by its index, its handle and name are bytes in
// one arena, and the handle's filesystem id and type are a 2-byte number for
// the few that occur. An open-addressing table of 4-byte indices finds a
// record by its handle. Records and the arena grow in fixed blocks, so that
// growing never copies what is there and never holds two copies at once; a
// block's pages become resident only as its records are first used.
namespace KivFileEvent {

class DirectoryStore {
public:
    using Id = uint32_t;
    static constexpr Id kNone = UINT32_MAX;

    struct Record {
        Id parent = kNone;  // kNone at the top of what is known; the next free record when not in use
        uint32_t nameAt = 0;
        uint32_t keyAt = 0;
        uint32_t generation = 0;  // of `relevance`; 0 = never computed
        uint16_t family = 0;
        uint16_t nameLength = 0;
        uint8_t keyLength = 0;
        uint8_t knowledge : 2;
        uint8_t removed : 1;
        uint8_t mountRoot : 1;  // shown by a mount, or by one of a filesystem that went
        uint8_t unmounted : 1;
        uint8_t inUse : 1;
        uint8_t hasChildren : 1;  // some record has named it as its parent
        uint8_t tombstone : 1;    // erased, but kept while children may name it
        Relevance relevance = Relevance::Outside;
        uint8_t listed : 1;  // by the walk after a loss, which lists each directory once

        Record()
            : knowledge(0), removed(0), mountRoot(0), unmounted(0), inUse(0), hasChildren(0), tombstone(0), listed(0) {}
    };
    static_assert(sizeof(Record) == 24, "a directory's record stays small");

    DirectoryStore();

    // kNone when the key is not held.
    Id Find(const FileHandleKey& key) const;
    // A new record for a key not held; false when the key cannot be held
    // (a handle longer than 255 bytes, which no kernel makes).
    bool Insert(const FileHandleKey& key, Id& id);
    // The key is no longer held. A record that children may name as their
    // parent stays as a tombstone, at which their paths end, so that its
    // index never comes to name another directory under them.
    void Erase(Id id);
    // Frees the tombstones that no record in use names as its parent.
    void FreeUnnamedTombstones();

    Record& At(Id id) { return blocks_[id >> kRecordBits].get()[id & kRecordMask]; }
    const Record& At(Id id) const { return blocks_[id >> kRecordBits].get()[id & kRecordMask]; }
    // Ids run below End(); those not InUse() are free.
    Id End() const { return end_; }
    bool InUse(Id id) const { return id < end_ && At(id).inUse; }
    size_t Count() const { return count_; }

    std::string_view Name(const Record& record) const { return Bytes(record.nameAt, record.nameLength); }
    // False when the name is longer than any the kernel gives (65535 bytes).
    bool SetName(Id id, std::string_view name);
    FileHandleKey Key(Id id) const;
    // The filesystem id of the record's key.
    FilesystemId FilesystemOf(Id id) const;

    size_t MemoryBytes() const;
    size_t ArenaBytes() const { return arena_.size() * size_t(kArenaBlock); }

private:
    static constexpr unsigned kRecordBits = 16;
    static constexpr Id kRecordMask = (Id(1) << kRecordBits) - 1;
    static constexpr unsigned kArenaBits = 20;
    static constexpr uint32_t kArenaBlock = uint32_t(1) << kArenaBits;
    static constexpr size_t kFamilyBytes = 12;  // the filesystem id and the handle type

    std::string_view Bytes(uint32_t at, size_t length) const {
        if (length == 0) return std::string_view();
        return std::string_view(arena_[at >> kArenaBits].get() + (at & (kArenaBlock - 1)), length);
    }
    uint32_t Append(std::string_view bytes);
    void Release(size_t length) { garbage_ += length; }
    void CompactArenaIfDue();
    int FamilyOf(std::string_view key) const;
    uint64_t Hash(uint16_t family, std::string_view handle) const;
    uint64_t HashOf(Id id) const;
    void Grow();
    void PlaceInTable(Id id);
    void Free(Id id);

    struct FreeBlock {
        void operator()(Record* block) const;
    };
    // Raw storage: each record is made the first time End() passes it.
    std::vector<std::unique_ptr<Record, FreeBlock>> blocks_;
    Id end_ = 0;
    Id freeList_ = kNone;
    size_t count_ = 0;

    std::vector<std::unique_ptr<char[]>> arena_;
    uint32_t arenaUsed_ = 0;  // in the last block
    size_t garbage_ = 0;      // bytes of names and keys no record uses

    std::vector<std::string> families_;
    std::vector<Id> table_;  // a power of two long; kNone marks an empty slot
};

}  // namespace KivFileEvent
