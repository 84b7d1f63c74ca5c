// The directory map's compact storage against a plain table of the same
// keys and names, through enough changes to grow and shrink its index,
// reuse its records and compact its arena.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>

#include "DirectoryStore.h"

namespace KivFileEvent {
namespace {

FileHandleKey Key(const std::string& fsid, uint32_t handle, size_t extra) {
    std::string bytes(reinterpret_cast<const char*>(&handle), sizeof handle);
    bytes.append(extra, 'x');  // handles of other lengths, as other filesystems give
    return MakeFileHandleKey(FilesystemId(fsid), 1, reinterpret_cast<const unsigned char*>(bytes.data()),
                             static_cast<uint32_t>(bytes.size()));
}

TEST(DirectoryStore, FindsKeysAndNamesAsAPlainTableDoesThroughGrowthRemovalsAndRenames) {
    std::mt19937 random(20);
    DirectoryStore store;
    std::map<FileHandleKey, std::pair<DirectoryStore::Id, std::string>> expected;
    const std::string fsids[] = {"fsid-one", "fsid-two", "fsid-3x3"};
    for (int step = 0; step < 400000; ++step) {
        FileHandleKey key = Key(fsids[random() % 3], static_cast<uint32_t>(random() % 2000), random() % 2 == 0 ? 4 : 0);
        auto known = expected.find(key);
        DirectoryStore::Id id = store.Find(key);
        ASSERT_EQ(id != DirectoryStore::kNone, known != expected.end()) << "step " << step;
        if (known != expected.end()) {
            ASSERT_EQ(id, known->second.first);
        }
        auto what = random() % 10;
        if (known == expected.end()) {
            ASSERT_TRUE(store.Insert(key, id));
            std::string name(random() % 60, static_cast<char>('a' + random() % 26));
            ASSERT_TRUE(store.SetName(id, name));
            expected[key] = {id, name};
        } else if (what < 4) {
            store.Erase(id);
            expected.erase(known);
        } else if (what < 8) {
            // Longer, shorter or empty: in place or appended anew.
            std::string name(random() % 250, static_cast<char>('a' + random() % 26));
            ASSERT_TRUE(store.SetName(id, name));
            known->second.second = name;
        }
    }
    ASSERT_EQ(store.Count(), expected.size());
    // Renames and removals leave bytes behind; the arena is compacted before
    // they outweigh what is in use.
    size_t live = 0;
    for (const auto& entry : expected) live += entry.first.bytes().size() - 12 + entry.second.second.size();
    EXPECT_LE(store.ArenaBytes(), live + std::max(live, size_t(4) << 20) + (size_t(2) << 20));
    size_t inUse = 0;
    for (DirectoryStore::Id id = 0; id < store.End(); ++id) inUse += store.InUse(id) ? 1 : 0;
    EXPECT_EQ(inUse, expected.size());
    for (const auto& entry : expected) {
        DirectoryStore::Id id = store.Find(entry.first);
        ASSERT_EQ(id, entry.second.first);
        EXPECT_EQ(store.Name(store.At(id)), entry.second.second);
        EXPECT_EQ(store.Key(id), entry.first);
        EXPECT_EQ(store.FilesystemOf(id), FilesystemIdOfKey(entry.first));
    }
}

TEST(DirectoryStore, AnErasedParentStaysAsATombstoneUntilNoRecordNamesIt) {
    DirectoryStore store;
    DirectoryStore::Id parent, child, other;
    ASSERT_TRUE(store.Insert(Key("fsid-one", 1, 0), parent));
    ASSERT_TRUE(store.Insert(Key("fsid-one", 2, 0), child));
    store.At(child).parent = parent;
    store.At(parent).hasChildren = 1;
    store.Erase(parent);
    EXPECT_EQ(store.Find(Key("fsid-one", 1, 0)), DirectoryStore::kNone);
    EXPECT_TRUE(store.At(parent).tombstone);
    // Its index is not given to the next directory while the child names it.
    ASSERT_TRUE(store.Insert(Key("fsid-one", 3, 0), other));
    EXPECT_NE(other, parent);
    store.FreeUnnamedTombstones();
    EXPECT_TRUE(store.At(parent).tombstone);
    store.Erase(child);
    store.FreeUnnamedTombstones();
    EXPECT_FALSE(store.At(parent).tombstone);
    ASSERT_TRUE(store.Insert(Key("fsid-one", 4, 0), other));
    EXPECT_TRUE(other == parent || other == child);
}

}  // namespace
}  // namespace KivFileEvent
