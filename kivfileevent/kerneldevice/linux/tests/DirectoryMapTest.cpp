#include <gtest/gtest.h>

#include "DirectoryMap.h"
#include "WatchedPaths.h"

namespace KivFileEvent {
namespace {

FileHandleKey Key(char id) {
    return MakeFileHandleKey(FilesystemId("fsid-one"), 1, reinterpret_cast<const unsigned char*>(&id), 1);
}

TEST(WatchedPaths, SaysWhatAPathIsToTheWatchesAsTheWatchListWouldMatchIt) {
    WatchedPaths watches;
    watches.Add("/a/tree", true);
    watches.Add("/a/flat/", false);
    watches.Add("relative", true);  // matches no path the device builds
    watches.Add("/b/./c", true);
    struct Case {
        const char* path;
        Relevance expected;
    } cases[] = {
        {"/", Relevance::Ancestor},          {"/a", Relevance::Ancestor},      {"/a/tree", Relevance::Inside},
        {"/a/tree/x/y", Relevance::Inside},  {"/a/treex", Relevance::Outside}, {"/a/flat", Relevance::Inside},
        {"/a/flat/sub", Relevance::Outside}, {"/b", Relevance::Outside},       {"/relative", Relevance::Outside},
    };
    for (const Case& c : cases) EXPECT_EQ(watches.Of(c.path), c.expected) << c.path;
    // On the way to a watch only the names that lead there count; the
    // watched directory's own entry does for a recursive watch.
    EXPECT_EQ(watches.OfEntry("/a", Relevance::Ancestor, "tree"), Relevance::Inside);
    EXPECT_EQ(watches.OfEntry("/a", Relevance::Ancestor, "flat"), Relevance::Ancestor);
    EXPECT_EQ(watches.OfEntry("/a", Relevance::Ancestor, "other"), Relevance::Outside);
    EXPECT_EQ(watches.OfEntry("/", Relevance::Ancestor, "a"), Relevance::Ancestor);

    // Counted: one of two equal watches going leaves the other.
    watches.Add("/a/tree", true);
    watches.Remove("/a/tree", true);
    EXPECT_EQ(watches.Of("/a/tree/x"), Relevance::Inside);
    watches.Remove("/a/tree", true);
    watches.Remove("/a/flat/", false);
    EXPECT_EQ(watches.Of("/a/tree/x"), Relevance::Outside);
    EXPECT_EQ(watches.Of("/a"), Relevance::Outside);
    EXPECT_TRUE(watches.Empty());

    // The empty path is a prefix of every path to the watch list.
    watches.Add("", true);
    EXPECT_EQ(watches.Of("/anything/at/all"), Relevance::Inside);
}

// One look answers whether an entry counts and under which paths: on the
// way to a watch only the names that lead there, inside one every name, each
// through the mounts a watch sees it by.
TEST(DirectoryMap, LookUpEntryTellsWhetherAnEntryCountsAndUnderWhichPaths) {
    WatchedPaths watches;
    watches.Add("/m/w", true);
    watches.Add("/m/f", false);
    DirectoryMap map(watches);
    // The filesystem's root is mounted at /m and again at /other, which no watch covers.
    map.SetMountPaths(Key('r'), {{"/m", {}, 1}, {"/other", {}, 2}});
    map.Place(Key('w'), Key('r'), "w");
    map.Place(Key('x'), Key('w'), "x");
    map.Place(Key('o'), Key('r'), "out");
    using Entry = DirectoryMap::Entry;
    struct Case {
        char directory;
        const char* name;
        Entry expected;
        std::vector<std::string> paths;
    } cases[] = {
        {'r', "w", Entry::Counts, {"/m"}},       {'r', "f", Entry::Counts, {"/m"}},
        {'r', "out", Entry::Outside, {}},        {'w', "any", Entry::Counts, {"/m/w"}},
        {'x', "any", Entry::Counts, {"/m/w/x"}}, {'o', "any", Entry::Outside, {}},
        {'z', "any", Entry::Outside, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(1, c.directory) + "/" + c.name);
        std::vector<DirectoryMap::BuiltPath> paths{{"stale", 9}};
        EXPECT_EQ(map.LookUpEntry(Key(c.directory), c.name, &paths), c.expected);
        std::vector<std::string> built;
        for (const DirectoryMap::BuiltPath& path : paths) built.push_back(path.path);
        EXPECT_EQ(built, c.paths);
        EXPECT_EQ(map.LookUpEntry(Key(c.directory), c.name, nullptr), c.expected);
    }
    // The filesystem gone: what was watched still counts, but is placed nowhere.
    map.SetMountPaths(Key('r'), {}, true);
    std::vector<DirectoryMap::BuiltPath> paths;
    EXPECT_EQ(map.LookUpEntry(Key('x'), "any", &paths), Entry::Unplaced);
    EXPECT_TRUE(paths.empty());
}

TEST(DirectoryMap, BuildsEveryMountsPathAndLeavesOutWhatAnotherMountCovers) {
    WatchedPaths watches;
    watches.Add("/", true);
    DirectoryMap map(watches);
    // The filesystem's root at /mnt, its directory s also at /bind, and
    // something else mounted on /mnt/s/hidden.
    map.SetMountPaths(Key('r'), {{"/mnt", {"/mnt/s/hidden"}, 1}});
    map.Place(Key('s'), Key('r'), "s");
    map.SetMountPaths(Key('s'), {{"/bind", {}, 2}});
    map.Place(Key('h'), Key('s'), "hidden");
    std::vector<DirectoryMap::BuiltPath> paths;
    Relevance relevance;
    ASSERT_EQ(map.PathsOf(Key('h'), paths, relevance), DirectoryMap::Placed::Paths);
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(paths[0].path, "/bind/hidden");
    EXPECT_EQ(paths[0].mountId, 2);
    ASSERT_EQ(map.PathsOf(Key('s'), paths, relevance), DirectoryMap::Placed::Paths);
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[0].path, "/bind");
    EXPECT_EQ(paths[1].path, "/mnt/s");

    // The bind gone: s is only where its parent is, and h is shown nowhere.
    // The filesystem gone too: known, but placed nowhere. Not known at all: unknown.
    map.SetMountPaths(Key('s'), {});
    ASSERT_EQ(map.PathsOf(Key('s'), paths, relevance), DirectoryMap::Placed::Paths);
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(paths[0].path, "/mnt/s");
    EXPECT_EQ(map.PathsOf(Key('h'), paths, relevance), DirectoryMap::Placed::Unknown);
    map.SetMountPaths(Key('r'), {}, true);
    EXPECT_EQ(map.PathsOf(Key('s'), paths, relevance), DirectoryMap::Placed::Unmounted);
    EXPECT_EQ(map.PathsOf(Key('z'), paths, relevance), DirectoryMap::Placed::Unknown);
}

TEST(DirectoryMap, WalkedPlacesGiveWayToWhatEventsSayUntilSettled) {
    WatchedPaths watches;
    watches.Add("/w", true);
    DirectoryMap map(watches, 2);
    map.SetMountPaths(Key('r'), {{"/", {}, 1}});
    map.Place(Key('w'), Key('r'), "w");
    map.LearnWalked(Key('a'), Key('w'), "now");
    map.Sight(Key('a'), Key('w'), "then");
    map.Sight(Key('a'), Key('w'), "later");  // only the first sighting counts
    map.LearnWalked(Key('b'), Key('a'), "b");
    map.Settle();
    map.Sight(Key('b'), Key('w'), "ignored");  // settled: only events in turn move it
    std::vector<DirectoryMap::BuiltPath> paths;
    Relevance relevance;
    map.PathsOf(Key('b'), paths, relevance);
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(paths[0].path, "/w/then/b");
    EXPECT_EQ(relevance, Relevance::Inside);

    // Removed directories keep their places for a bounded while.
    map.MarkRemoved(Key('b'));
    map.MarkRemoved(Key('a'));
    EXPECT_EQ(map.PathsOf(Key('b'), paths, relevance), DirectoryMap::Placed::Paths);
    map.Place(Key('c'), Key('w'), "c");
    map.MarkRemoved(Key('c'));
    EXPECT_FALSE(map.Knows(Key('b')));

    // A forgotten directory's index never comes to stand for another under
    // what it held: a child still known keeps no path until it is placed.
    map.Place(Key('p'), Key('w'), "p");
    map.Place(Key('k'), Key('p'), "k");
    map.MarkRemoved(Key('p'));
    for (char gone : {'d', 'e'}) {  // the two kept removed ones are d and e, and p is forgotten
        map.Place(Key(gone), Key('w'), std::string(1, gone));
        map.MarkRemoved(Key(gone));
    }
    EXPECT_FALSE(map.Knows(Key('p')));
    EXPECT_TRUE(map.Knows(Key('k')));
    map.Place(Key('q'), Key('r'), "q");
    map.Place(Key('s'), Key('r'), "s");
    EXPECT_EQ(map.PathsOf(Key('k'), paths, relevance), DirectoryMap::Placed::Unknown);
    map.Place(Key('p'), Key('r'), "p");
    EXPECT_EQ(map.PathsOf(Key('k'), paths, relevance), DirectoryMap::Placed::Unknown);

    // A loop in stale knowledge gives no path rather than no end.
    map.Place(Key('x'), Key('y'), "x");
    map.Place(Key('y'), Key('x'), "y");
    EXPECT_EQ(map.PathsOf(Key('x'), paths, relevance), DirectoryMap::Placed::Unknown);
}

}  // namespace
}  // namespace KivFileEvent
