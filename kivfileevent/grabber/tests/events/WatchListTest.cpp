/*
 * Checks how a list of directory watches decides which watch, if any, owns a given path. The
 * tables drive one parameterized test: each row puts a single watch in a fresh list and asks both
 * GetWatchPath and the plain walk FindWatchByWalk, so the two lookups are held to the same
 * verdict. The later tests cover what several entries do to one another through arrival order,
 * duplicates, overlap and removal. The last one compares FindWatch with the walk while random
 * lists grow and shrink.
 */
#include "WatchList.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Builds the descriptor that AddDir and RemoveDir take as the watch and that GetWatchPath fills in
// as its answer. Tests also use it to preload that answer, so that a lookup without a match can be
// seen to leave it alone.
KivFileEvent::PathDescriptor Watch(const std::wstring& path, bool recursive, uint64_t cookie = 0xFFF) {
    KivFileEvent::PathDescriptor descriptor;
    descriptor.path = path;
    descriptor.recursive = recursive;
    descriptor.cookie = cookie;
    return descriptor;
}

// One row: a single watch, the path asked about and the expected verdict. The watch is wide text
// and the path is narrow bytes, the two forms that the lookup has to bring together.
struct MatchCase {
    const wchar_t* watched;
    bool recursive;
    const char* path;
    bool matches;
};

// Googletest prints a failing row through this operator. A wchar_t pointer does not print as text
// on a narrow stream, so the watch is shown by its length only: L"docs" appears as 4.
std::ostream& operator<<(std::ostream& out, const MatchCase& c) {
    return out << (c.recursive ? "recursive" : "flat") << " watch of length " << std::wcslen(c.watched) << ", path \""
               << c.path << "\"";
}

class MatchTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(MatchTest, OneWatch) {
    const MatchCase& c = GetParam();
    WatchList watchList;
    AddDir(watchList, Watch(c.watched, c.recursive, 0xC0FFEE));

    // The answer starts with another path, the opposite flag and cookie 1. A match must therefore
    // overwrite all three fields, and a miss that wrote to any of them would show below.
    KivFileEvent::PathDescriptor found = Watch(L"untouched", !c.recursive, 1);
    ASSERT_EQ(GetWatchPath(watchList, c.path, found), c.matches);
    EXPECT_EQ(FindWatchByWalk(watchList.Entries(), c.path) != nullptr, c.matches);
    if (c.matches) {
        EXPECT_EQ(found.path, c.watched);
        EXPECT_EQ(found.recursive, c.recursive);
        EXPECT_EQ(found.cookie, 0xC0FFEEu);
    } else {
        EXPECT_EQ(found.path, L"untouched");
        EXPECT_EQ(found.recursive, !c.recursive);
        EXPECT_EQ(found.cookie, 1u);
    }
}

// A flat watch takes the watched path, one '/', and a last name with no further '/'. That name may
// be empty, so "/Users/x/docs/" matches while "/Users/x/docs", which has no separator, does not. A
// name that begins with a dot is refused, but a dot elsewhere, as in "a.", does no harm. For the
// empty watch the separator is the leading '/', so "/a.txt" matches and "a.txt" does not.
INSTANTIATE_TEST_SUITE_P(DirectChildrenOnly, MatchTest,
                         ::testing::Values(MatchCase{L"/Users/x/docs", false, "/Users/x/docs/a.txt", true},
                                           MatchCase{L"/Users/x/docs", false, "/Users/x/docs/sub/a.txt", false},
                                           MatchCase{L"/Users/x/docs", false, "/Users/x/docs", false},
                                           MatchCase{L"/Users/x/docs", false, "/Users/x/docsx/a.txt", false},
                                           MatchCase{L"/Users/x/docs", false, "/Users/x/doc", false},
                                           MatchCase{L"/Users/x/docs", false, "/Users/x/docs/", true},
                                           MatchCase{L"/Users/x/docs", false, "/Users/x/docs/.hidden", false},
                                           MatchCase{L"/Users/x/docs", false, "/Users/x/docs/a.", true},
                                           // A trailing '/' is kept as given, so only a doubled separator reaches it.
                                           MatchCase{L"/Users/x/docs/", false, "/Users/x/docs//a.txt", true},
                                           MatchCase{L"/Users/x/docs/", false, "/Users/x/docs/a.txt", false},
                                           MatchCase{L"", false, "/a.txt", true}, MatchCase{L"", false, "/", true},
                                           MatchCase{L"", false, "/a/b", false}, MatchCase{L"", false, "a.txt", false},
                                           MatchCase{L"docs", false, "docs", false},
                                           MatchCase{L"docs", false, "docs/a", true}));

// Unlike a flat watch, a recursive one also owns the path of its own directory. Only the last name
// is judged for being hidden: ".git/config" passes because "config" has no leading dot, while
// "sub/.hidden" is refused. A watch that ends in '/' already stops at a component boundary, so it
// takes "/Users/x/docs/a/b" without a second separator, but not the shorter "/Users/x/docs".
INSTANTIATE_TEST_SUITE_P(WholeTree, MatchTest,
                         ::testing::Values(MatchCase{L"/Users/x/docs", true, "/Users/x/docs/sub/a.txt", true},
                                           MatchCase{L"/Users/x/docs", true, "/Users/x/docs/a.txt", true},
                                           MatchCase{L"/Users/x/docs", true, "/Users/x/docs", true},
                                           MatchCase{L"/Users/x/docs", true, "/Users/x/docs/", true},
                                           MatchCase{L"/Users/x/docs", true, "/Users/x/doc", false},
                                           MatchCase{L"/Users/x/docs", true, "/Users/y/docs/a", false},
                                           MatchCase{L"/Users/x/docs", true, "/Users/x/docs/.git/config", true},
                                           MatchCase{L"/Users/x/docs", true, "/Users/x/docs/.hidden", false},
                                           MatchCase{L"/Users/x/docs", true, "/Users/x/docs/sub/.hidden", false},
                                           MatchCase{L"/Users/x/docs/", true, "/Users/x/docs/a/b", true},
                                           MatchCase{L"/Users/x/docs/", true, "/Users/x/docs/", true},
                                           MatchCase{L"/Users/x/docs/", true, "/Users/x/docs", false},
                                           MatchCase{L"docs", true, "docs", true},
                                           MatchCase{L"docs", true, "docs/a/b", true},
                                           MatchCase{L"/", true, "/anything/at/all", true}));

// A recursive watch owns only whole components: a sibling whose name merely
// begins with the watched name is somebody else's.
INSTANTIATE_TEST_SUITE_P(ComponentBoundary, MatchTest,
                         ::testing::Values(MatchCase{L"/Users/x/docs", true, "/Users/x/docsx/a.txt", false},
                                           MatchCase{L"/Users/x/docs", true, "/Users/x/docsx", false},
                                           MatchCase{L"/Users/x/docs", true, "/Users/x/docs.old/a", false},
                                           MatchCase{L"docs", true, "docsx", false},
                                           MatchCase{L"/Users/x/docs", true, "/Users/x/docs//a", true}));

// An empty watch stands before the first component of every path.
INSTANTIATE_TEST_SUITE_P(EmptyWatch, MatchTest,
                         ::testing::Values(MatchCase{L"", true, "/a/b/c.txt", true}, MatchCase{L"", true, "/", true},
                                           MatchCase{L"", true, "", true}, MatchCase{L"", true, "relative.txt", true},
                                           MatchCase{L"", true, "relative/a.txt", true},
                                           MatchCase{L"", true, "/a/.b", false},
                                           MatchCase{L"", true, ".profile", false}));

// Matching is on the UTF-8 bytes of the wide path; characters beyond the
// basic plane must keep their four bytes or the watch names another directory.
INSTANTIATE_TEST_SUITE_P(Utf8Form, MatchTest,
                         ::testing::Values(MatchCase{L"/home/\u00fc", true, "/home/\xc3\xbc/f", true},
                                           MatchCase{L"/home/\u00fc", true, "/home/u/f", false},
                                           MatchCase{L"/home/x/\U0001F600pics", false, "/home/x/\xF0\x9F\x98\x80pics/a",
                                                     true},
                                           MatchCase{L"/home/x/\U0001F600pics", false, "/home/x/pics/a", false},
                                           MatchCase{L"/home/x/\U0001F600", true, "/home/x/other/a", false},
                                           MatchCase{L"/home/x/\U0001F600", true, "/home/x/\xF0\x9F\x98\x80/a", true}));

// Adding must not tidy the list: the same watch given twice makes two entries, and the trailing
// '/' of "/a/" survives in both the wide and the UTF-8 path. Removal tells a path with that '/'
// from one without it, so the caller's own spelling has to be kept.
TEST(WatchList, AddDirAppendsInArrivalOrderKeepingDuplicatesAndTheGivenPath) {
    WatchList watchList;
    EXPECT_TRUE(AddDir(watchList, Watch(L"/a/", true, 1)));
    EXPECT_TRUE(AddDir(watchList, Watch(L"/b", false, 2)));
    EXPECT_TRUE(AddDir(watchList, Watch(L"/a/", true, 1)));

    const std::vector<FSGrabEntry>& entries = watchList.Entries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].path, L"/a/");
    EXPECT_EQ(entries[0].utf8Path, "/a/");
    EXPECT_TRUE(entries[0].recursive);
    EXPECT_EQ(entries[0].cookie, 1u);
    EXPECT_EQ(entries[1].path, L"/b");
    EXPECT_FALSE(entries[1].recursive);
    EXPECT_EQ(entries[1].cookie, 2u);
    EXPECT_EQ(entries[2].utf8Path, "/a/");
}

// Place in the list decides, not how closely a watch fits. For "/Users/x/docs/sub/a.txt" cookie 20
// wins although the watch with cookie 30 names the very directory. "/Users/x/docs/a.txt" is a
// direct child for cookie 10, which stands before 20 and so reports.
TEST(WatchList, FirstAddedOfOverlappingWatchesReports) {
    WatchList watchList;
    AddDir(watchList, Watch(L"/Users/x/docs", false, 10));  // skipped: not a direct child
    AddDir(watchList, Watch(L"/Users/x", true, 20));
    AddDir(watchList, Watch(L"/Users/x/docs/sub", false, 30));

    KivFileEvent::PathDescriptor found;
    ASSERT_TRUE(GetWatchPath(watchList, "/Users/x/docs/sub/a.txt", found));
    EXPECT_EQ(found.cookie, 20u);
    ASSERT_TRUE(GetWatchPath(watchList, "/Users/x/docs/a.txt", found));
    EXPECT_EQ(found.cookie, 10u);
}

TEST(WatchList, RemovingTheFirstOfTwoCookiesLetsTheSecondReport) {
    WatchList watchList;
    AddDir(watchList, Watch(L"/d", true, 1));
    AddDir(watchList, Watch(L"/d", true, 2));

    KivFileEvent::PathDescriptor found;
    ASSERT_TRUE(GetWatchPath(watchList, "/d/f", found));
    EXPECT_EQ(found.cookie, 1u);

    EXPECT_TRUE(RemoveDir(watchList, Watch(L"/d", true, 1)));
    ASSERT_TRUE(GetWatchPath(watchList, "/d/f", found));
    EXPECT_EQ(found.cookie, 2u);

    EXPECT_TRUE(RemoveDir(watchList, Watch(L"/d", true, 2)));
    // The answer still holds the last match, so it is preset again; cookie 9 must survive the
    // miss.
    found = Watch(L"kept", false, 9);
    EXPECT_FALSE(GetWatchPath(watchList, "/d/f", found));
    EXPECT_EQ(found.cookie, 9u);
}

// The equal entries stand at positions 0, 1, 3, 4 and 6, two neighbouring pairs and a single one.
// A loop that erased an entry and then stepped on would skip the second of each pair.
TEST(WatchList, RemoveDirTakesEveryEqualEntryAndKeepsTheOthersInOrder) {
    WatchList watchList;
    AddDir(watchList, Watch(L"/a", true, 1));
    AddDir(watchList, Watch(L"/a", true, 1));
    AddDir(watchList, Watch(L"/b", true, 2));
    AddDir(watchList, Watch(L"/a", true, 1));
    AddDir(watchList, Watch(L"/a", true, 1));
    AddDir(watchList, Watch(L"/c", false, 3));
    AddDir(watchList, Watch(L"/a", true, 1));

    // These share the path but differ in flag or cookie, so they must outlast the first removal;
    // the two later RemoveDir calls can return true only if they did.
    AddDir(watchList, Watch(L"/a", false, 1));
    AddDir(watchList, Watch(L"/a", true, 4));

    // The device is told of each entry that goes, by its UTF-8 path.
    std::vector<FSGrabEntry> removed;
    EXPECT_TRUE(RemoveDir(watchList, Watch(L"/a", true, 1), &removed));
    // If flag and cookie were ignored, this would be seven.
    ASSERT_EQ(removed.size(), 5u);
    for (const FSGrabEntry& entry : removed) EXPECT_EQ(entry.utf8Path, "/a");
    EXPECT_TRUE(RemoveDir(watchList, Watch(L"/a", false, 1)));
    EXPECT_TRUE(RemoveDir(watchList, Watch(L"/a", true, 4)));
    ASSERT_EQ(watchList.Entries().size(), 2u);
    EXPECT_EQ(watchList.Entries()[0].path, L"/b");
    EXPECT_EQ(watchList.Entries()[1].path, L"/c");

    // Nothing equal is left, so the call reports false and must not disturb the two other entries.
    EXPECT_FALSE(RemoveDir(watchList, Watch(L"/a", true, 1)));
    EXPECT_EQ(watchList.Entries().size(), 2u);
}

TEST(WatchList, RemoveDirNeedsAllThreeFieldsEqual) {
    // Each row differs from the watch in one field, so a comparison that left out that field would
    // remove the entry. The last cookie, 7 + 2^40, becomes 7 again when cut to 32 bits and is told
    // apart only by its high bits.
    const KivFileEvent::PathDescriptor nearMisses[] = {
        Watch(L"/Users/x/docs/", true, 7),                // longer path
        Watch(L"/Users/x/doc", true, 7),                  // shorter path
        Watch(L"/Users/x/Docs", true, 7),                 // no case folding
        Watch(L"/Users/x/docs", false, 7),                // flag
        Watch(L"/Users/x/docs", true, 8),                 // cookie
        Watch(L"/Users/x/docs", true, 7 + (1ull << 40)),  // cookie's high bits
    };
    for (const KivFileEvent::PathDescriptor& miss : nearMisses) {
        // A fresh list for each row keeps one wrong removal from deciding the rows after it.
        WatchList watchList;
        AddDir(watchList, Watch(L"/Users/x/docs", true, 7));
        EXPECT_FALSE(RemoveDir(watchList, miss)) << miss.path.size() << " " << miss.cookie;
        EXPECT_EQ(watchList.Entries().size(), 1u);
    }
}

TEST(WatchList, EmptyListMatchesNothing) {
    WatchList watchList;
    KivFileEvent::PathDescriptor found;
    EXPECT_FALSE(GetWatchPath(watchList, "/a", found));
    EXPECT_FALSE(RemoveDir(watchList, found));
}

// The index gives the list walk's answer, entry for entry, for any list and
// any path: random lists of overlapping watches that grow and shrink, against
// random paths built from the same few pieces (separators doubled or at the
// end, hidden names, the empty path).
TEST(WatchIndex, AgreesWithTheListWalkOnRandomListsAndPaths) {
    // The fixed seed gives the same sequence on each run, so the round and step named in a failure
    // can be reached again with the same build.
    std::mt19937 random(20261221);
    // The nine pieces go with the % 9 below, so a new piece needs that number changed too. They
    // are joined with nothing between them: "a", "/a" and "//" give "a/a//", and "a" with "b"
    // gives the same name as "ab".
    const std::string pieces[] = {"", "/", "a", "b", "ab", ".h", "a/", "/a", "//"};
    auto randomPath = [&](unsigned maxPieces) {
        std::string path;
        for (auto count = random() % (maxPieces + 1); count > 0; --count) path += pieces[random() % 9];
        return path;
    };
    for (int round = 0; round < 200; ++round) {
        WatchList watchList;
        std::vector<KivFileEvent::PathDescriptor> added;
        for (int step = 0; step < 30; ++step) {
            // About seven steps in ten add a watch, so lists tend to grow. The empty check must
            // come first: a removal draws with % added.size(), which may not be zero.
            if (added.empty() || random() % 10 < 7) {
                const std::string path = randomPath(3);
                // Copying byte by byte into wide characters is enough because the pieces are plain
                // ASCII. With short paths and cookies from 0 to 2, equal and overlapping watches
                // come up often.
                added.push_back(Watch(std::wstring(path.begin(), path.end()), random() % 2 == 0, random() % 3));
                AddDir(watchList, added.back());
            } else {
                // The watch stays in `added` after its removal, so a later step may pick it again
                // and also try a removal that finds nothing.
                RemoveDir(watchList, added[random() % added.size()]);
            }
            // Probing after each step shows a stale index at the change that caused it, before
            // later changes can cover it.
            for (int probe = 0; probe < 40; ++probe) {
                const std::string path = randomPath(6);
                // This compares which entry was found, not its contents, so picking the wrong one
                // of two equal watches fails as well.
                ASSERT_EQ(FindWatch(watchList, path), FindWatchByWalk(watchList.Entries(), path))
                    << "path \"" << path << "\" in round " << round << ", step " << step;
            }
        }
    }
}

}  // namespace
