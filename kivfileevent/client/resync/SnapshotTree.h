#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

// A compact record of a directory tree: per entry its name, its place, its
// kind, size, modification time, inode and birth time, in about 80 bytes for a name of
// ten. Entries are numbered; a number stays with its entry until it is
// removed, and moves keep it (children follow their directory for free).
namespace KivFileEvent {

struct EntryState {
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t mtime = 0;   // nanoseconds since the epoch
    int64_t birth = 0;   // creation time where the filesystem keeps one, else 0
    uint8_t device = 0;  // SnapshotTree::DeviceOrdinal of the entry's filesystem
    bool directory = false;
};

// The same inode, not a new one under a number that was freed: what a rename keeps.
inline bool SameIdentity(const EntryState& a, const EntryState& b) {
    return a.inode == b.inode && a.birth == b.birth && a.device == b.device && a.directory == b.directory;
}

class SnapshotTree {
public:
    static constexpr uint32_t kNone = 0xFFFFFFFFu;
    // Device ordinal for filesystems past the table's size; never equal for renames.
    static constexpr uint8_t kOtherDevice = 0xFF;

    // Bits that the users of a tree keep on its entries.
    enum Flag : uint8_t {
        kAnnounced = 1,   // a rescan reported this entry's present state ahead of its event
        kUnreadable = 2,  // a directory whose entries could not be listed
    };

    // Holds only the root (entry 0), a directory.
    SnapshotTree();

    uint32_t Root() const { return 0; }
    // Entries, the root not counted.
    size_t Size() const { return live_ - 1; }
    // Slots numbered so far; every entry number is below it.
    uint32_t Capacity() const { return static_cast<uint32_t>(nodes_.size()); }
    bool Live(uint32_t entry) const { return entry < nodes_.size() && (nodes_[entry].bits & kFreeBit) == 0; }

    uint32_t Find(uint32_t parent, const char* name, size_t length) const;
    uint32_t Find(uint32_t parent, const std::string& name) const { return Find(parent, name.data(), name.size()); }
    // Adds `name` under the directory `parent`, replacing whatever held that
    // name (with everything under it). Names are at most 255 bytes.
    uint32_t Add(uint32_t parent, const char* name, size_t length, const EntryState& state);
    uint32_t Add(uint32_t parent, const std::string& name, const EntryState& state) {
        return Add(parent, name.data(), name.size(), state);
    }
    // Add for a name known to be absent, as each name of one directory listing is.
    uint32_t AddNew(uint32_t parent, const char* name, size_t length, const EntryState& state);
    // Removes an entry with everything under it; the root only loses its children.
    void Remove(uint32_t entry);
    void RemoveChildren(uint32_t entry);
    // Gives an entry a new parent and name, replacing what held that name.
    void Move(uint32_t entry, uint32_t newParent, const std::string& newName);

    uint32_t Parent(uint32_t entry) const { return nodes_[entry].parent; }
    uint32_t FirstChild(uint32_t entry) const { return nodes_[entry].firstChild; }
    uint32_t NextSibling(uint32_t entry) const { return nodes_[entry].nextSibling; }
    std::string Name(uint32_t entry) const {
        return std::string(names_.data() + nodes_[entry].nameOffset, nodes_[entry].nameLength);
    }
    const char* NameData(uint32_t entry) const { return names_.data() + nodes_[entry].nameOffset; }
    size_t NameLength(uint32_t entry) const { return nodes_[entry].nameLength; }
    bool NameEquals(uint32_t entry, const char* name, size_t length) const;
    EntryState State(uint32_t entry) const;
    void SetState(uint32_t entry, const EntryState& state);
    bool IsDirectory(uint32_t entry) const { return (nodes_[entry].bits & kDirectoryBit) != 0; }
    bool HasFlag(uint32_t entry, Flag flag) const { return (nodes_[entry].flags & flag) != 0; }
    void SetFlag(uint32_t entry, Flag flag) { nodes_[entry].flags |= flag; }
    void ClearFlag(uint32_t entry, Flag flag) { nodes_[entry].flags &= static_cast<uint8_t>(~flag); }
    void ClearFlags();
    // The entry's path below the root, components joined by '/'; empty for the root.
    std::string RelativePath(uint32_t entry) const;

    // A small number for a filesystem, so that an entry needs one byte for it.
    uint8_t DeviceOrdinal(dev_t device);
    // Takes over another tree's device numbering, so that the two trees'
    // states compare; for a fresh tree before anything is added.
    void ShareDevices(const SnapshotTree& other) { devices_ = other.devices_; }

    // Bytes the tree holds on the heap, reserve included.
    size_t MemoryBytes() const;
    // Gives back reserve, for a tree that is done growing for now.
    void ShrinkToFit();

    // Children of `entry`, in no promised order, written into `out`.
    void Children(uint32_t entry, std::vector<uint32_t>& out) const;

private:
    static constexpr uint8_t kDirectoryBit = 1;
    static constexpr uint8_t kFreeBit = 2;

    struct Node {
        uint64_t inode;
        int64_t size;
        int64_t mtime;
        int64_t birth;
        uint32_t parent;
        uint32_t firstChild;
        uint32_t nextSibling;
        uint32_t prevSibling;
        uint32_t nameOffset;
        uint8_t nameLength;
        uint8_t device;
        uint8_t bits;
        uint8_t flags;
    };

    uint32_t NewNode(uint32_t parent, const char* name, size_t length, const EntryState& state);
    void FreeNode(uint32_t entry);
    void Link(uint32_t entry, uint32_t parent);
    void Unlink(uint32_t entry);
    static uint64_t Hash(uint32_t parent, const char* name, size_t length);
    void IndexInsert(uint32_t entry, uint64_t hash);
    void IndexErase(uint32_t entry);
    void Rehash(size_t slots);
    void CompactNames();

    std::vector<Node> nodes_;
    std::vector<uint32_t> slots_;  // open addressing over (parent, name); kNone is empty
    std::string names_;            // every name, back to back
    size_t garbageNameBytes_ = 0;
    uint32_t freeList_ = kNone;
    size_t live_ = 0;
    std::vector<dev_t> devices_;
};

}  // namespace KivFileEvent
