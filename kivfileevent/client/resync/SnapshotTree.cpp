/*
 * Stores a directory tree compactly: nodes in one vector, names in one shared string, and a hash
 * index with linear probing that leads from parent and name to a node. Entries are plain numbers
 * that stay valid until removed, whatever the vectors do. Each change has to keep the index, the
 * sibling links and the name bytes in step. An entry leaves the index while its parent and name
 * are still the old ones, because its slot is found by hashing them. Freed nodes are reused, and
 * the bytes of dropped names wait for CompactNames.
 */
#include "SnapshotTree.h"

#include <cstring>

namespace KivFileEvent {

namespace {

// The index grows past this share of used slots; linear probing stays short below it.
constexpr size_t kMaxLoadPercent = 75;

}  // namespace

SnapshotTree::SnapshotTree() {
    // The slot count has to be a power of two, since lookups use size - 1 as a mask; Rehash is
    // only asked to double it.
    slots_.assign(16, kNone);
    EntryState root;
    root.directory = true;
    Node node{};
    node.parent = kNone;
    node.firstChild = kNone;
    node.nextSibling = kNone;
    node.prevSibling = kNone;
    node.bits = kDirectoryBit;
    // The root is node 0. It has no name and is never put in the index, which is why loops over
    // named entries start at 1.
    nodes_.push_back(node);
    live_ = 1;
}

uint64_t SnapshotTree::Hash(uint32_t parent, const char* name, size_t length) {
    // FNV-1a over the name, then the parent mixed in and the bits spread.
    uint64_t hash = 0xCBF29CE484222325ull;
    for (size_t i = 0; i < length; ++i) {
        hash ^= static_cast<unsigned char>(name[i]);
        hash *= 0x100000001B3ull;
    }
    // With the parent mixed in, equal names in different directories start at different places in
    // the index instead of forming one long run.
    hash ^= static_cast<uint64_t>(parent) * 0x9E3779B97F4A7C15ull;
    hash ^= hash >> 31;
    hash *= 0xBF58476D1CE4E5B9ull;
    hash ^= hash >> 29;
    return hash;
}

bool SnapshotTree::NameEquals(uint32_t entry, const char* name, size_t length) const {
    const Node& node = nodes_[entry];
    return node.nameLength == length && std::memcmp(names_.data() + node.nameOffset, name, length) == 0;
}

uint32_t SnapshotTree::Find(uint32_t parent, const char* name, size_t length) const {
    const size_t mask = slots_.size() - 1;
    // Ends at the first empty slot, and the load limit makes sure there is one.
    for (size_t slot = Hash(parent, name, length) & mask;; slot = (slot + 1) & mask) {
        uint32_t entry = slots_[slot];
        if (entry == kNone) return kNone;
        if (nodes_[entry].parent == parent && NameEquals(entry, name, length)) return entry;
    }
}

// Does not look for an equal name; the callers have ruled it out or removed it.
void SnapshotTree::IndexInsert(uint32_t entry, uint64_t hash) {
    const size_t mask = slots_.size() - 1;
    size_t slot = hash & mask;
    while (slots_[slot] != kNone) slot = (slot + 1) & mask;
    slots_[slot] = entry;
}

void SnapshotTree::IndexErase(uint32_t entry) {
    const Node& node = nodes_[entry];
    const size_t mask = slots_.size() - 1;
    size_t slot = Hash(node.parent, names_.data() + node.nameOffset, node.nameLength) & mask;
    while (slots_[slot] != entry) slot = (slot + 1) & mask;
    // Backward shift: later entries of the run move up, so that no lookup
    // stops early at the hole.
    size_t hole = slot;
    for (size_t next = (hole + 1) & mask; slots_[next] != kNone; next = (next + 1) & mask) {
        const Node& moved = nodes_[slots_[next]];
        size_t home = Hash(moved.parent, names_.data() + moved.nameOffset, moved.nameLength) & mask;
        // The entry at `next` may fill the hole when its home does not lie in (hole, next].
        bool between = hole <= next ? (home > hole && home <= next) : (home > hole || home <= next);
        if (!between) {
            slots_[hole] = slots_[next];
            hole = next;
        }
    }
    slots_[hole] = kNone;
}

void SnapshotTree::Rehash(size_t slots) {
    slots_.assign(slots, kNone);
    for (uint32_t entry = 1; entry < nodes_.size(); ++entry) {
        if (!Live(entry)) continue;
        const Node& node = nodes_[entry];
        IndexInsert(entry, Hash(node.parent, names_.data() + node.nameOffset, node.nameLength));
    }
}

uint32_t SnapshotTree::NewNode(uint32_t parent, const char* name, size_t length, const EntryState& state) {
    // The root counts in live_ though it has no slot. With 16 slots the limit is 12, so adding the
    // twelfth entry below the root doubles the index to 32.
    if ((live_ + 1) * 100 > slots_.size() * kMaxLoadPercent) Rehash(slots_.size() * 2);
    // Waits until more than half of the bytes are unused, so the copying stays rare: 70000 unused
    // of 150000 are left alone, of 130000 they are dropped. It has to run before the new name's
    // offset is taken.
    if (garbageNameBytes_ > 65536 && garbageNameBytes_ * 2 > names_.size()) CompactNames();
    uint32_t entry;
    if (freeList_ != kNone) {
        entry = freeList_;
        // A free node's nextSibling links the free list.
        freeList_ = nodes_[entry].nextSibling;
    } else {
        entry = static_cast<uint32_t>(nodes_.size());
        nodes_.emplace_back();
    }
    // Taken only after emplace_back, which may move all nodes.
    Node& node = nodes_[entry];
    // Clears what the former entry left, the free mark included, which SetState would keep.
    node = Node{};
    node.nameOffset = static_cast<uint32_t>(names_.size());
    node.nameLength = static_cast<uint8_t>(length > 255 ? 255 : length);
    names_.append(name, node.nameLength);
    node.firstChild = kNone;
    SetState(entry, state);
    Link(entry, parent);
    ++live_;
    IndexInsert(entry, Hash(parent, name, node.nameLength));
    return entry;
}

// An entry already under that name goes with everything below it, and the new one starts without
// children.
uint32_t SnapshotTree::Add(uint32_t parent, const char* name, size_t length, const EntryState& state) {
    uint32_t existing = Find(parent, name, length);
    if (existing != kNone) Remove(existing);
    return NewNode(parent, name, length, state);
}

// Saves the lookup. The caller must know that the name is not there yet, or two entries would
// share it.
uint32_t SnapshotTree::AddNew(uint32_t parent, const char* name, size_t length, const EntryState& state) {
    return NewNode(parent, name, length, state);
}

// Puts the entry in front, so children are listed newest first.
void SnapshotTree::Link(uint32_t entry, uint32_t parent) {
    Node& node = nodes_[entry];
    node.parent = parent;
    node.prevSibling = kNone;
    node.nextSibling = nodes_[parent].firstChild;
    if (node.nextSibling != kNone) nodes_[node.nextSibling].prevSibling = entry;
    nodes_[parent].firstChild = entry;
}

void SnapshotTree::Unlink(uint32_t entry) {
    Node& node = nodes_[entry];
    if (node.prevSibling != kNone)
        nodes_[node.prevSibling].nextSibling = node.nextSibling;
    else
        nodes_[node.parent].firstChild = node.nextSibling;
    if (node.nextSibling != kNone) nodes_[node.nextSibling].prevSibling = node.prevSibling;
    node.prevSibling = kNone;
    node.nextSibling = kNone;
}

// The caller has already taken the entry out of the index. The number may be handed out again by
// the next NewNode.
void SnapshotTree::FreeNode(uint32_t entry) {
    Node& node = nodes_[entry];
    garbageNameBytes_ += node.nameLength;
    node.bits = kFreeBit;
    node.firstChild = kNone;
    node.nextSibling = freeList_;
    freeList_ = entry;
    --live_;
}

void SnapshotTree::RemoveChildren(uint32_t entry) {
    // Depth first without recursion, so that no depth of tree can exhaust the stack.
    std::vector<uint32_t> pending;
    for (uint32_t child = nodes_[entry].firstChild; child != kNone; child = nodes_[child].nextSibling)
        pending.push_back(child);
    nodes_[entry].firstChild = kNone;
    while (!pending.empty()) {
        uint32_t next = pending.back();
        pending.pop_back();
        // The children are collected before FreeNode overwrites the links to them. Single
        // unlinking is not needed, as whole sibling lists go.
        for (uint32_t child = nodes_[next].firstChild; child != kNone; child = nodes_[child].nextSibling)
            pending.push_back(child);
        IndexErase(next);
        FreeNode(next);
    }
}

void SnapshotTree::Remove(uint32_t entry) {
    RemoveChildren(entry);
    // The root itself stays, so removing it empties the tree.
    if (entry == Root()) return;
    IndexErase(entry);
    Unlink(entry);
    FreeNode(entry);
}

// Whatever is below the entry moves along untouched: children refer to their parent by number,
// which does not change, so their index slots stay right.
void SnapshotTree::Move(uint32_t entry, uint32_t newParent, const std::string& newName) {
    uint32_t existing = Find(newParent, newName);
    // Already at that place; going on would remove the entry itself.
    if (existing == entry) return;
    if (existing != kNone) Remove(existing);
    IndexErase(entry);
    Unlink(entry);
    Node& node = nodes_[entry];
    if (!NameEquals(entry, newName.data(), newName.size())) {
        garbageNameBytes_ += node.nameLength;
        node.nameOffset = static_cast<uint32_t>(names_.size());
        node.nameLength = static_cast<uint8_t>(newName.size() > 255 ? 255 : newName.size());
        names_.append(newName.data(), node.nameLength);
    }
    Link(entry, newParent);
    IndexInsert(entry, Hash(newParent, names_.data() + node.nameOffset, node.nameLength));
}

EntryState SnapshotTree::State(uint32_t entry) const {
    const Node& node = nodes_[entry];
    EntryState state;
    state.inode = node.inode;
    state.size = node.size;
    state.mtime = node.mtime;
    state.birth = node.birth;
    state.device = node.device;
    state.directory = (node.bits & kDirectoryBit) != 0;
    return state;
}

void SnapshotTree::SetState(uint32_t entry, const EntryState& state) {
    Node& node = nodes_[entry];
    node.inode = state.inode;
    node.size = state.size;
    node.mtime = state.mtime;
    node.birth = state.birth;
    node.device = state.device;
    node.bits = static_cast<uint8_t>((node.bits & ~kDirectoryBit) | (state.directory ? kDirectoryBit : 0));
}

void SnapshotTree::ClearFlags() {
    for (Node& node : nodes_) node.flags = 0;
}

// Collects the names upward and joins them in reverse; the root gives an empty string.
std::string SnapshotTree::RelativePath(uint32_t entry) const {
    std::vector<uint32_t> chain;
    for (uint32_t at = entry; at != Root(); at = nodes_[at].parent) chain.push_back(at);
    std::string path;
    for (auto at = chain.rbegin(); at != chain.rend(); ++at) {
        if (!path.empty()) path += '/';
        path.append(names_.data() + nodes_[*at].nameOffset, nodes_[*at].nameLength);
    }
    return path;
}

uint8_t SnapshotTree::DeviceOrdinal(dev_t device) {
    for (size_t i = 0; i < devices_.size(); ++i)
        if (devices_[i] == device) return static_cast<uint8_t>(i);
    // Once the numbers run out, all further devices share this one, so it cannot tell them apart.
    if (devices_.size() >= kOtherDevice) return kOtherDevice;
    devices_.push_back(device);
    return static_cast<uint8_t>(devices_.size() - 1);
}

// The index needs no change: it holds entry numbers, and the hashes depend on the names' bytes,
// not on their offsets.
void SnapshotTree::CompactNames() {
    std::string compact;
    compact.reserve(names_.size() - garbageNameBytes_);
    for (uint32_t entry = 1; entry < nodes_.size(); ++entry) {
        if (!Live(entry)) continue;
        Node& node = nodes_[entry];
        uint32_t offset = static_cast<uint32_t>(compact.size());
        compact.append(names_.data() + node.nameOffset, node.nameLength);
        node.nameOffset = offset;
    }
    names_.swap(compact);
    garbageNameBytes_ = 0;
}

size_t SnapshotTree::MemoryBytes() const {
    return nodes_.capacity() * sizeof(Node) + slots_.capacity() * sizeof(uint32_t) + names_.capacity() +
           devices_.capacity() * sizeof(dev_t);
}

void SnapshotTree::ShrinkToFit() {
    if (garbageNameBytes_ > 0) CompactNames();
    nodes_.shrink_to_fit();
    names_.shrink_to_fit();
}

// Gives a copy of the numbers, so a caller can remove a child while going through them without
// losing the sibling links.
void SnapshotTree::Children(uint32_t entry, std::vector<uint32_t>& out) const {
    out.clear();
    for (uint32_t child = nodes_[entry].firstChild; child != kNone; child = nodes_[child].nextSibling)
        out.push_back(child);
}

}  // namespace KivFileEvent
