// The snapshot's storage against a plain map of paths, through long runs of
// random additions, moves and removals, so that the index's probing and
// backward-shift deletion and the name compaction meet every arrangement.
#include "SnapshotTree.h"

#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using KivFileEvent::EntryState;
using KivFileEvent::SnapshotTree;

// Every entry of the tree by relative path, with its inode, read only by walking child links.
std::map<std::string, uint64_t> Walk(const SnapshotTree& tree) {
    std::map<std::string, uint64_t> seen;
    // The root stands on the stack with an empty path, so its children get their bare names and no
    // leading slash, just as the model writes them.
    std::vector<std::pair<uint32_t, std::string>> pending = {{tree.Root(), ""}};
    while (!pending.empty()) {
        auto next = pending.back();
        pending.pop_back();
        for (uint32_t child = tree.FirstChild(next.first); child != SnapshotTree::kNone;
             child = tree.NextSibling(child)) {
            std::string path = next.second.empty() ? tree.Name(child) : next.second + "/" + tree.Name(child);
            // Three other ways to reach the entry must agree with the child link that led here:
            // its parent link, a lookup by name, and the path rebuilt from it. They are EXPECT
            // checks because gtest's ASSERT macros return without a value and cannot stand in a
            // function that returns a map.
            EXPECT_EQ(tree.Parent(child), next.first) << path;
            EXPECT_EQ(tree.Find(next.first, tree.Name(child)), child) << path;
            EXPECT_EQ(tree.RelativePath(child), path);
            seen[path] = tree.State(child).inode;
            // Files are followed too, so a child wrongly linked below a file would show up as a
            // path the model lacks.
            pending.emplace_back(child, path);
        }
    }
    return seen;
}

EntryState Directory(uint64_t inode) {
    EntryState state;
    state.inode = inode;
    state.directory = true;
    return state;
}

TEST(SnapshotTreeTest, RandomChangesMatchAMapOfPaths) {
    // A fixed seed makes a failing round come back on the next run, since the standard fixes the
    // numbers mt19937 yields.
    std::mt19937 random(20261221);
    SnapshotTree tree;
    std::map<std::string, uint64_t> model;
    // Entries are added here and not taken out again when the tree drops or replaces them, so a
    // number drawn from this list must pass Live and IsDirectory before it is used.
    std::vector<uint32_t> directories = {tree.Root()};
    uint64_t inode = 1;
    auto pathOf = [&](uint32_t entry) { return tree.RelativePath(entry); };
    // Drops a path and all below it. The slash in the compared prefix matters: removing "n1" takes
    // "n1/n2" along but leaves "n10".
    auto removeFromModel = [&](const std::string& path) {
        for (auto it = model.begin(); it != model.end();) {
            if (it->first == path || it->first.compare(0, path.size() + 1, path + "/") == 0)
                it = model.erase(it);
            else
                ++it;
        }
    };
    for (int round = 0; round < 8000; ++round) {
        // Few names per directory, so that adds often replace and finds often hit.
        uint32_t parent = directories[random() % directories.size()];
        if (!tree.Live(parent) || !tree.IsDirectory(parent)) continue;
        std::string name = "n" + std::to_string(random() % 40);
        std::string parentPath = pathOf(parent);
        std::string path = parentPath.empty() ? name : parentPath + "/" + name;
        // Of ten values, 0 to 5 add, 6 and 7 remove, 8 and 9 move. A removal or move whose name
        // does not exist changes nothing, and the sizes are still compared.
        int action = static_cast<int>(random() % 10);
        uint32_t existing = tree.Find(parent, name);
        ASSERT_EQ(existing != SnapshotTree::kNone, model.count(path) == 1) << path;
        if (action < 6) {
            // Adding over an existing name replaces it, and a replaced directory loses its
            // contents, so the model clears the whole subtree before it takes the new entry.
            removeFromModel(path);
            bool directory = random() % 3 == 0;
            EntryState state = directory ? Directory(inode) : EntryState();
            state.inode = inode;
            uint32_t added = tree.Add(parent, name, state);
            // An inode number is used for one addition and then raised, so comparing the maps also
            // tells a new entry from the one it replaced at the same path.
            model[path] = inode++;
            if (directory) directories.push_back(added);
        } else if (action < 8 && existing != SnapshotTree::kNone) {
            removeFromModel(path);
            tree.Remove(existing);
        } else if (existing != SnapshotTree::kNone) {
            // Moved to a directory that is not inside itself.
            uint32_t target = directories[random() % directories.size()];
            if (!tree.Live(target) || !tree.IsDirectory(target)) continue;
            std::string targetPath = pathOf(target);
            // Moving "n1" to "n1/n2" would cut the subtree off from the root in a loop, so such a
            // draw is skipped.
            if (targetPath == path || targetPath.compare(0, path.size() + 1, path + "/") == 0) continue;
            std::string newName = "m" + std::to_string(random() % 40);
            std::string newPath = targetPath.empty() ? newName : targetPath + "/" + newName;
            // The target name may be taken, and is then replaced. It may even be a directory above
            // the moved entry: when "m5/n3" moves onto "m5", this clears both, nothing is left to
            // collect below, and the model expects both to be gone from the tree.
            removeFromModel(newPath);
            std::map<std::string, uint64_t> moved;
            for (auto it = model.begin(); it != model.end();) {
                if (it->first == path || it->first.compare(0, path.size() + 1, path + "/") == 0) {
                    // What follows the old path is kept: with "n1" moved to "m3", "n1/n2" becomes
                    // "m3/n2", and "n1" itself adds an empty rest. The results gather in a map of
                    // their own so that the loop does not meet them again.
                    moved[newPath + it->first.substr(path.size())] = it->second;
                    it = model.erase(it);
                } else {
                    ++it;
                }
            }
            model.insert(moved.begin(), moved.end());
            tree.Move(existing, target, newName);
        }
        ASSERT_EQ(tree.Size(), model.size()) << "round " << round;
        // A full walk looks up each entry and rebuilds its path, so it is done on few rounds; the
        // size check above runs on all rounds that were not skipped.
        if (round % 2000 == 0) {
            ASSERT_EQ(Walk(tree), model) << "round " << round;
        }
    }
    EXPECT_EQ(Walk(tree), model);
    tree.ShrinkToFit();
    EXPECT_EQ(Walk(tree), model) << "after compaction";
}

TEST(SnapshotTreeTest, ManyEntriesStayFindableAsTheIndexGrows) {
    SnapshotTree tree;
    std::vector<uint32_t> directories;
    for (uint32_t d = 0; d < 100; ++d)
        directories.push_back(tree.Add(tree.Root(), "d" + std::to_string(d), Directory(d)));
    // The files go round the directories by their number modulo 100, which gives 500 to each: d3
    // holds file3, file103 and so on up to file49903.
    for (uint32_t f = 0; f < 50000; ++f) {
        EntryState state;
        state.inode = 1000 + f;
        std::string name = "file" + std::to_string(f);
        tree.AddNew(directories[f % 100], name.data(), name.size(), state);
    }
    EXPECT_EQ(tree.Size(), 50100u);
    // Steps of 7 share no factor with 100, so the sample reaches all the directories while looking
    // up a seventh of the files.
    for (uint32_t f = 0; f < 50000; f += 7) {
        uint32_t found = tree.Find(directories[f % 100], "file" + std::to_string(f));
        ASSERT_NE(found, SnapshotTree::kNone) << f;
        EXPECT_EQ(tree.State(found).inode, 1000u + f);
    }
    EXPECT_EQ(tree.Find(directories[1], "file0"), SnapshotTree::kNone) << "file0 lies in d0";
    tree.Remove(directories[3]);
    // The removed directory counts as well as its 500 files, hence 501.
    EXPECT_EQ(tree.Size(), 50100u - 501u);
    EXPECT_EQ(tree.Find(directories[4], "file4"), tree.Find(directories[4], std::string("file4")));
}

}  // namespace
