#include "DirectoryMap.h"

#include <algorithm>

namespace KivFileEvent {

namespace {

// Deeper than any path the kernel can hand out (PATH_MAX allows 2048 levels);
// a chain longer than this is a loop in stale knowledge.
constexpr int kMaxDepth = 4096;
constexpr size_t kFirstSweep = 1024;

bool Covered(const std::string& path, const std::vector<std::string>& covered) {
    for (const std::string& point : covered)
        if (path.compare(0, point.size(), point) == 0 && (path.size() == point.size() || path[point.size()] == '/'))
            return true;
    return false;
}

}  // namespace

std::string JoinPath(const std::string& directory, const std::string& name) {
    std::string path;
    path.reserve(directory.size() + 1 + name.size());
    path.append(directory);
    if (path.empty() || path.back() != '/') path.push_back('/');
    path.append(name);
    return path;
}

DirectoryMap::DirectoryMap(const WatchedPaths& watches, size_t removedKept)
    : watches_(watches), removedKept_(removedKept) {}

DirectoryMap::Node& DirectoryMap::Make(const FileHandleKey& key, Knowledge knowledge) {
    auto inserted = nodes_.emplace(key, Node());
    Node& node = inserted.first->second;
    if (inserted.second) {
        node.knowledge = knowledge;
        if (knowledge != Knowledge::Firm) unsettled_.push_back(key);
    }
    return node;
}

void DirectoryMap::SetMountPaths(const FileHandleKey& key, std::vector<MountPath> paths, bool filesystemGone) {
    Make(key, Knowledge::Firm).mountRoot = !paths.empty() || filesystemGone;
    if (paths.empty())
        mounts_.erase(key);
    else
        mounts_[key] = std::move(paths);
    Invalidate();
}

void DirectoryMap::LearnWalked(const FileHandleKey& key, const FileHandleKey& parent, const std::string& name) {
    auto known = nodes_.find(key);
    if (known != nodes_.end()) {
        // A mount root that a walk of another mount finds as a plain child
        // (a btrfs subvolume mounted on its own, a bind mount of a
        // subdirectory) is shown there too.
        Node& root = known->second;
        if (root.mountRoot && root.parent.empty() && parent != key) {
            root.parent = parent;
            root.name = name;
            Invalidate();
        }
        return;
    }
    Node& node = Make(key, Knowledge::Walked);
    node.parent = parent;
    node.name = name;
}

void DirectoryMap::Sight(const FileHandleKey& key, const FileHandleKey& parent, const std::string& name) {
    auto found = nodes_.find(key);
    if (found != nodes_.end() && found->second.knowledge != Knowledge::Walked) return;
    Node& node = found != nodes_.end() ? found->second : Make(key, Knowledge::Sighted);
    node.knowledge = Knowledge::Sighted;
    node.parent = parent;
    node.name = name;
    Invalidate();
}

void DirectoryMap::Settle() {
    for (const FileHandleKey& key : unsettled_) {
        auto found = nodes_.find(key);
        if (found != nodes_.end()) found->second.knowledge = Knowledge::Firm;
    }
    unsettled_.clear();
    SweepIfDue();
}

void DirectoryMap::Place(const FileHandleKey& key, const FileHandleKey& parent, const std::string& name) {
    Node& node = Make(key, Knowledge::Firm);
    bool moved = node.parent != parent || node.name != name;
    node.parent = parent;
    node.name = name;
    node.removed = false;
    // Everything below it moved too.
    if (moved) Invalidate();
    SweepIfDue();
}

void DirectoryMap::MarkRemoved(const FileHandleKey& key) {
    auto found = nodes_.find(key);
    if (found == nodes_.end() || found->second.removed) return;
    found->second.removed = true;
    removed_.push_back(key);
    while (removed_.size() > removedKept_) {
        auto oldest = nodes_.find(removed_.front());
        // A handle that came back to life since is not forgotten with the old one.
        if (oldest != nodes_.end() && oldest->second.removed && !oldest->second.mountRoot) nodes_.erase(oldest);
        removed_.pop_front();
    }
}

DirectoryMap::Placed DirectoryMap::PathsOf(const FileHandleKey& key, std::vector<BuiltPath>& paths,
                                           Relevance& relevance) {
    paths.clear();
    relevance = Relevance::Outside;
    std::vector<const std::string*> names;
    const FileHandleKey* current = &key;
    bool unmounted = false;
    for (int depth = 0; depth < kMaxDepth; ++depth) {
        auto mount = mounts_.find(*current);
        if (mount != mounts_.end()) {
            for (const MountPath& at : mount->second) {
                std::string path = at.path;
                for (auto name = names.rbegin(); name != names.rend(); ++name) path = JoinPath(path, **name);
                if (!Covered(path, at.covered)) paths.push_back(BuiltPath{std::move(path), at.mountId});
            }
        }
        auto node = nodes_.find(*current);
        if (node == nodes_.end()) break;
        if (node->second.parent.empty()) {
            unmounted = node->second.mountRoot && mount == mounts_.end();
            break;
        }
        names.push_back(&node->second.name);
        current = &node->second.parent;
    }
    for (const BuiltPath& built : paths) relevance = std::max(relevance, watches_.Of(built.path));
    if (!paths.empty()) return Placed::Paths;
    return unmounted ? Placed::Unmounted : Placed::Unknown;
}

Relevance DirectoryMap::RelevanceOf(const FileHandleKey& key, bool* unmounted) {
    if (unmounted) *unmounted = false;
    auto found = nodes_.find(key);
    if (found == nodes_.end()) return Relevance::Outside;
    Node& node = found->second;
    if (node.generation != generation_) {
        std::vector<BuiltPath> paths;
        // PathsOf does not change the table, so `node` still stands.
        node.unmounted = PathsOf(key, paths, node.relevance) == Placed::Unmounted;
        node.generation = generation_;
    }
    if (unmounted) *unmounted = node.unmounted;
    return node.relevance;
}

void DirectoryMap::SweepIfDue() {
    if (nodes_.size() < sweepAt_ || !unsettled_.empty()) return;
    std::vector<FileHandleKey> outside;
    for (auto& entry : nodes_)
        if (!entry.second.mountRoot && RelevanceOf(entry.first) == Relevance::Outside) outside.push_back(entry.first);
    for (const FileHandleKey& key : outside) nodes_.erase(key);
    sweepAt_ = std::max(kFirstSweep, 2 * nodes_.size());
}

void DirectoryMap::Clear() {
    for (auto it = nodes_.begin(); it != nodes_.end();) {
        if (it->second.mountRoot) {
            it->second.parent.clear();
            it->second.removed = false;
            ++it;
        } else {
            it = nodes_.erase(it);
        }
    }
    unsettled_.clear();
    removed_.clear();
    Invalidate();
}

void DirectoryMap::ForgetFilesystem(const FilesystemId& fsid) {
    for (auto it = nodes_.begin(); it != nodes_.end();)
        it = FilesystemIdOfKey(it->first) == fsid ? nodes_.erase(it) : std::next(it);
    for (auto it = mounts_.begin(); it != mounts_.end();)
        it = FilesystemIdOfKey(it->first) == fsid ? mounts_.erase(it) : std::next(it);
    Invalidate();
    // Keys left in removed_ and unsettled_ that are no longer nodes are skipped when they come up.
}

}  // namespace KivFileEvent
