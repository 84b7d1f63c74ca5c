#include "DirectoryStore.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace KivFileEvent {

namespace {

constexpr size_t kFirstTableSize = 1024;

// A byte-string hash (FNV-1a) with a final mix, so that handles that differ
// only in their inode number's low bits still spread over the whole table.
uint64_t Mix(uint64_t hash) {
    hash ^= hash >> 33;
    hash *= 0xff51afd7ed558ccdull;
    hash ^= hash >> 33;
    hash *= 0xc4ceb9fe1a85ec53ull;
    hash ^= hash >> 33;
    return hash;
}

}  // namespace

DirectoryStore::DirectoryStore() : table_(kFirstTableSize, kNone) {}

int DirectoryStore::FamilyOf(std::string_view key) const {
    std::string_view family = key.substr(0, std::min(key.size(), kFamilyBytes));
    for (size_t i = 0; i < families_.size(); ++i)
        if (families_[i] == family) return static_cast<int>(i);
    return -1;
}

uint64_t DirectoryStore::Hash(uint16_t family, std::string_view handle) const {
    uint64_t hash = 14695981039346656037ull ^ family;
    for (char byte : handle) hash = (hash ^ static_cast<unsigned char>(byte)) * 1099511628211ull;
    return Mix(hash);
}

uint64_t DirectoryStore::HashOf(Id id) const {
    const Record& record = At(id);
    return Hash(record.family, Bytes(record.keyAt, record.keyLength));
}

DirectoryStore::Id DirectoryStore::Find(const FileHandleKey& handleKey) const {
    std::string_view key = handleKey.bytes();
    int family = FamilyOf(key);
    if (family < 0) return kNone;
    std::string_view handle = key.substr(std::min(key.size(), kFamilyBytes));
    size_t mask = table_.size() - 1;
    for (size_t slot = Hash(static_cast<uint16_t>(family), handle) & mask;; slot = (slot + 1) & mask) {
        Id id = table_[slot];
        if (id == kNone) return kNone;
        const Record& record = At(id);
        if (record.family == family && record.keyLength == handle.size() &&
            Bytes(record.keyAt, record.keyLength) == handle)
            return id;
    }
}

void DirectoryStore::PlaceInTable(Id id) {
    size_t mask = table_.size() - 1;
    size_t slot = HashOf(id) & mask;
    while (table_[slot] != kNone) slot = (slot + 1) & mask;
    table_[slot] = id;
}

void DirectoryStore::Grow() {
    // At most three quarters full, so that a probe meets an empty slot soon.
    if ((count_ + 1) * 4 <= table_.size() * 3) return;
    std::vector<Id>(table_.size() * 2, kNone).swap(table_);
    for (Id id = 0; id < end_; ++id)
        if (At(id).inUse) PlaceInTable(id);
}

bool DirectoryStore::Insert(const FileHandleKey& handleKey, Id& id) {
    std::string_view key = handleKey.bytes();
    std::string_view handle = key.substr(std::min(key.size(), kFamilyBytes));
    if (handle.size() > UINT8_MAX) return false;
    int family = FamilyOf(key);
    if (family < 0) {
        if (families_.size() > UINT16_MAX) return false;
        family = static_cast<int>(families_.size());
        families_.emplace_back(key.substr(0, std::min(key.size(), kFamilyBytes)));
    }
    Grow();
    if (freeList_ != kNone) {
        id = freeList_;
        freeList_ = At(id).parent;
    } else {
        if ((end_ >> kRecordBits) == blocks_.size()) {
            // Not constructed up front: a block is 1.5 MB, and a watch of a
            // few directories would otherwise keep all of it resident.
            blocks_.emplace_back(static_cast<Record*>(::operator new(sizeof(Record) << kRecordBits)));
        }
        id = end_++;
        new (&At(id)) Record();
    }
    Record& record = At(id);
    record = Record();
    record.inUse = 1;
    record.family = static_cast<uint16_t>(family);
    record.keyLength = static_cast<uint8_t>(handle.size());
    record.keyAt = Append(handle);
    ++count_;
    PlaceInTable(id);
    return true;
}

void DirectoryStore::Erase(Id id) {
    if (!InUse(id)) return;
    // Out of the table by moving later entries of the same run back, so that
    // no probe ever stops short at a hole.
    size_t mask = table_.size() - 1;
    size_t slot = HashOf(id) & mask;
    while (table_[slot] != id) slot = (slot + 1) & mask;
    for (size_t next = (slot + 1) & mask; table_[next] != kNone; next = (next + 1) & mask) {
        size_t home = HashOf(table_[next]) & mask;
        // The entry at `next` may fill the hole only if its home is not within (slot, next].
        bool between = slot <= next ? (home > slot && home <= next) : (home > slot || home <= next);
        if (between) continue;
        table_[slot] = table_[next];
        slot = next;
    }
    table_[slot] = kNone;
    Record& record = At(id);
    Release(record.keyLength);
    Release(record.nameLength);
    --count_;
    if (record.hasChildren) {
        record = Record();
        record.tombstone = 1;
    } else {
        Free(id);
    }
    CompactArenaIfDue();
}

void DirectoryStore::FreeBlock::operator()(Record* block) const {
    ::operator delete(block);
}

void DirectoryStore::Free(Id id) {
    Record& record = At(id);
    record = Record();
    record.parent = freeList_;
    freeList_ = id;
}

void DirectoryStore::FreeUnnamedTombstones() {
    std::vector<bool> named(end_, false);
    bool any = false;
    for (Id id = 0; id < end_; ++id) {
        const Record& record = At(id);
        if (record.inUse && record.parent != kNone) named[record.parent] = true;
        any = any || record.tombstone;
    }
    if (!any) return;
    for (Id id = 0; id < end_; ++id)
        if (At(id).tombstone && !named[id]) Free(id);
}

uint32_t DirectoryStore::Append(std::string_view bytes) {
    if (bytes.empty()) return 0;
    // A string never spans two blocks.
    if (arena_.empty() || arenaUsed_ + bytes.size() > kArenaBlock) {
        if (!arena_.empty()) garbage_ += kArenaBlock - arenaUsed_;
        arena_.emplace_back(new char[kArenaBlock]);
        arenaUsed_ = 0;
    }
    uint32_t at = static_cast<uint32_t>((arena_.size() - 1) << kArenaBits) | arenaUsed_;
    if (!bytes.empty()) std::memcpy(arena_.back().get() + arenaUsed_, bytes.data(), bytes.size());
    arenaUsed_ += static_cast<uint32_t>(bytes.size());
    return at;
}

bool DirectoryStore::SetName(Id id, std::string_view name) {
    if (name.size() > UINT16_MAX) return false;
    Record& record = At(id);
    if (name.size() <= record.nameLength) {
        // In place: a rename to a name no longer than the old costs no new bytes.
        if (!name.empty())
            std::memcpy(arena_[record.nameAt >> kArenaBits].get() + (record.nameAt & (kArenaBlock - 1)), name.data(),
                        name.size());
        Release(record.nameLength - name.size());
    } else {
        Release(record.nameLength);
        record.nameAt = Append(name);
    }
    record.nameLength = static_cast<uint16_t>(name.size());
    CompactArenaIfDue();
    return true;
}

void DirectoryStore::CompactArenaIfDue() {
    size_t total = arena_.size() * size_t(kArenaBlock);
    if (garbage_ < 4 * size_t(kArenaBlock) || garbage_ * 2 < total) return;
    // Copied anew, record by record; what was held twice for the moment is
    // at most what is in use.
    std::vector<std::unique_ptr<char[]>> old;
    old.swap(arena_);
    arenaUsed_ = 0;
    garbage_ = 0;
    auto bytesIn = [&](uint32_t at, size_t length) {
        if (length == 0) return std::string_view();
        return std::string_view(old[at >> kArenaBits].get() + (at & (kArenaBlock - 1)), length);
    };
    for (Id id = 0; id < end_; ++id) {
        Record& record = At(id);
        if (!record.inUse) continue;
        record.keyAt = Append(bytesIn(record.keyAt, record.keyLength));
        record.nameAt = Append(bytesIn(record.nameAt, record.nameLength));
    }
}

FileHandleKey DirectoryStore::Key(Id id) const {
    const Record& record = At(id);
    std::string key = families_[record.family];
    key.append(Bytes(record.keyAt, record.keyLength));
    return FileHandleKey(std::move(key));
}

FilesystemId DirectoryStore::FilesystemOf(Id id) const {
    return FilesystemId(families_[At(id).family]);
}

size_t DirectoryStore::MemoryBytes() const {
    return blocks_.size() * (sizeof(Record) << kRecordBits) + arena_.size() * size_t(kArenaBlock) +
           table_.capacity() * sizeof(Id);
}

}  // namespace KivFileEvent
