// The backend's model of the watched trees on real files: directories that
// existed before the watch, trees moved in and out, watches and mounts that
// change while events wait. Nothing is read while the changes are made, as
// when the grabber is behind, so every event is read after the fact; each
// case runs on a private tmpfs and on a private ext4 image.
#include <gtest/gtest.h>

#include <algorithm>

#include <memory>
#include <set>

#include "DeviceTestSupport.h"
#include "FilesystemKinds.h"

namespace KivFileEventTest {
namespace {

using KivTest::FilesystemKind;

// <fs>/w is watched (recursively), <fs>/out is not.
class WatchedTree : public ::testing::TestWithParam<FilesystemKind> {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root: fanotify filesystem marks need CAP_SYS_ADMIN";
        std::string error;
        ASSERT_TRUE(EnterPrivateMountNamespace(error)) << error;
        filesystem = std::make_unique<KivTest::TestFilesystem>(GetParam());
        base = filesystem->path;
        // An image that cannot be made says why; a tmpfs always mounts.
        if (base.empty() && GetParam() == FilesystemKind::Ext4) GTEST_SKIP() << filesystem->error;
        ASSERT_FALSE(base.empty()) << filesystem->error;
        watched = base + "/w";
        ASSERT_EQ(mkdir(watched.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((base + "/out").c_str(), 0755), 0);
    }

    // Made by this process before the clone exists: nobody saw it being made.
    void Before(const std::vector<std::string>& directories) {
        for (const std::string& dir : directories) ASSERT_EQ(mkdir((base + "/" + dir).c_str(), 0755), 0) << dir;
    }

    void StartWatching() {
        std::string error;
        ASSERT_TRUE(session.Start(error)) << error;
        session.Watch(watched);
    }

    // Each step in a child of its own, relative to the filesystem's top.
    void Run(const std::vector<Step>& steps) {
        for (const Step& step : steps) ASSERT_GT(RunInChild([&] { return step(base); }), 0) << "a step failed";
    }

    // The records under w, relative to it, until `count` of them have come.
    std::vector<std::string> Collect(size_t count, bool keepDropped = false) {
        std::string error;
        auto records = session.CollectUntil(
            watched, [&](const std::vector<Record>& got) { return RenderAll(got, watched).size() >= count; }, error);
        EXPECT_EQ(error, "");
        return RenderAll(records, watched, keepDropped);
    }

    std::unique_ptr<KivTest::TestFilesystem> filesystem;
    std::string base, watched;
    DeviceSession session;
};

struct TreeCase {
    const char* name;
    std::vector<std::string> before;  // directories under the top, made before watching
    std::vector<Step> steps;
    std::vector<std::string> expected;
    // Lines from here on come in the order a directory lists them.
    size_t listedFrom = std::string::npos;
};

std::vector<TreeCase> TreeCases() {
    return {
        {"a directory older than the watch, used and then moved",
         {"w/A"},
         {Touch("w/A/f"), Rename("w/A", "w/B")},
         {"0 A/f", "3 A/ B/"}},
        {"a directory moved into its former child",
         {"w/A", "w/A/E", "w/B"},
         {Rename("w/A/E", "w/B/d0"), Rename("w/A", "w/B/d0/x"), Touch("w/B/d0/x/f")},
         {"3 A/E/ B/d0/", "3 A/ B/d0/x/", "0 B/d0/x/f"}},
        {"a name that ends in \" (deleted)\"",
         {"w/d (deleted)"},
         {Touch("w/d (deleted)/f"), MakeDir("w/d (deleted)/e (deleted)"), Touch("w/d (deleted)/e (deleted)/g")},
         {"0 d (deleted)/f", "7 d (deleted)/e (deleted)/", "0 d (deleted)/e (deleted)/g"}},
        // Told whole as the walk finds it, by then with all that followed.
        {"a tree moved in, whose parts then move on",
         {"out/X", "out/X/S"},
         {Rename("out/X", "w/X"), Touch("w/X/S/f"), Rename("w/X/S", "w/X/T"), Touch("w/X/T/g")},
         {"7 X/", "7 X/T/", "0 X/T/f", "0 X/T/g"},
         2},
        {"a tree moved out is no longer reported",
         {"w/Y", "w/Y/Z"},
         {Touch("w/Y/Z/f"), Rename("w/Y", "out/Y"), Touch("out/Y/Z/g"), Touch("w/after")},
         {"0 Y/Z/f", "1 Y/", "0 after"}},
    };
}

TEST_P(WatchedTree, ChangesWhileBehindGetThePathsOfTheirTime) {
    std::vector<TreeCase> cases = TreeCases();
    for (size_t index = 0; index < cases.size(); ++index) {
        const TreeCase& c = cases[index];
        SCOPED_TRACE(c.name);
        // A fresh top per case, on the same filesystem.
        std::string top = base + "/case" + std::to_string(index);
        ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
        for (const char* dir : {"/w", "/out"}) ASSERT_EQ(mkdir((top + dir).c_str(), 0755), 0);
        for (const std::string& dir : c.before) ASSERT_EQ(mkdir((top + "/" + dir).c_str(), 0755), 0) << dir;
        DeviceSession caseSession;
        std::string error;
        ASSERT_TRUE(caseSession.Start(error)) << error;
        std::string caseWatched = top + "/w";
        caseSession.Watch(caseWatched);
        for (const Step& step : c.steps) ASSERT_GT(RunInChild([&] { return step(top); }), 0) << "a step failed";
        auto records = caseSession.CollectUntil(
            caseWatched,
            [&](const std::vector<Record>& got) { return RenderAll(got, caseWatched).size() >= c.expected.size(); },
            error);
        EXPECT_EQ(error, "");
        std::vector<std::string> got = RenderAll(records, caseWatched, true);
        std::vector<std::string> expected = c.expected;
        if (c.listedFrom < got.size() && c.listedFrom < expected.size()) {
            std::sort(got.begin() + static_cast<long>(c.listedFrom), got.end());
            std::sort(expected.begin() + static_cast<long>(c.listedFrom), expected.end());
        }
        EXPECT_EQ(got, expected);
    }
}

// A watched directory whose own ancestor has such a name.
TEST_P(WatchedTree, AWatchedRootBelowADirectoryNamedDeletedReportsItsChanges) {
    watched = base + "/p (deleted)/w";
    Before({"p (deleted)", "p (deleted)/w"});
    StartWatching();
    Run({Touch("p (deleted)/w/f"), MakeDir("p (deleted)/w/d")});
    EXPECT_EQ(Collect(2, true), std::vector<std::string>({"0 f", "7 d/"}));
}

// Records are judged by the watch list when the grabber reads them, so a
// watch counts for all it has not read yet, and the device must not leave
// out what waited for it; once a watch is gone, nothing of it is made.
TEST_P(WatchedTree, AWatchAddedOrRemovedWhileEventsWaitCountsForWhatIsReadAfter) {
    Before({"w2"});
    StartWatching();
    std::string second = base + "/w2";
    Run({Touch("w2/before"), Touch("w/one")});
    session.Watch(second);
    Run({Touch("w2/while"), Touch("w/two")});
    std::string error;
    auto collect = [&](size_t count) {
        auto records = session.CollectUntil(
            base, [&](const std::vector<Record>& got) { return RenderAll(got, base).size() >= count; }, error);
        EXPECT_EQ(error, "");
        return RenderAll(records, base);
    };
    EXPECT_EQ(collect(4), std::vector<std::string>({"0 w2/before", "0 w/one", "0 w2/while", "0 w/two"}));
    Run({Touch("w2/waiting")});
    session.clone.RemoveWatchedDirectory(second, true);
    Run({Touch("w2/after"), Touch("w/three")});
    EXPECT_EQ(collect(1), std::vector<std::string>({"0 w/three"}));
}

TEST_P(WatchedTree, AnOverflowWhileATreeIsMovedInIsReportedAndTheTreeRelearned) {
    Before({"out/M", "out/M/S"});
    StartWatching();
    // More than the kernel queues, on the same filesystem but outside the watch.
    ASSERT_GT(RunInChild([&] {
                  // Made and removed again, so that a small image keeps its inodes.
                  for (int i = 0; i < 20000; ++i) {
                      std::string burst = base + "/out/burst" + std::to_string(i);
                      if (!WriteFile(burst, "") || unlink(burst.c_str()) != 0) return false;
                  }
                  return rename((base + "/out/M").c_str(), (watched + "/M").c_str()) == 0 &&
                         WriteFile(watched + "/M/S/lost-or-kept", "");
              }),
              0);
    std::vector<std::string> lines = Collect(0, true);
    for (int turn = 0; turn < 50 && std::find(lines.begin(), lines.end(), "999") == lines.end(); ++turn) {
        std::vector<std::string> more = Collect(0, true);
        lines.insert(lines.end(), more.begin(), more.end());
    }
    ASSERT_NE(std::find(lines.begin(), lines.end(), "999"), lines.end()) << "no dropped record after the overflow";
    // Learned afresh: a change inside the moved tree has its path.
    Run({Touch("w/M/S/after")});
    std::vector<std::string> after = Collect(1);
    EXPECT_EQ(after.back(), "0 M/S/after");
}

TEST_P(WatchedTree, AFilesystemMountedBelowTheWatchIsMarkedAndItsTreeLearned) {
    Before({"w/mnt"});
    StartWatching();
    std::string inner = watched + "/mnt";
    ASSERT_EQ(mount("kivinner", inner.c_str(), "tmpfs", 0, "size=4m"), 0) << std::strerror(errno);
    // Changes made before the new filesystem's mark cannot be seen; the read
    // that follows the mount-table change makes sure of the mark.
    char buffer[4096];
    ASSERT_GE(session.clone.Read(buffer, sizeof buffer), 0);
    ASSERT_EQ(mkdir((inner + "/old").c_str(), 0755), 0);  // by this process: made before any read
    ASSERT_TRUE(WaitForMark(inner)) << "the filesystem mounted below the watch is not marked";
    Run({Touch("w/mnt/old/f"), Rename("w/mnt/old", "w/mnt/new"), Touch("w/mnt/new/g")});
    EXPECT_EQ(Collect(3), std::vector<std::string>({"0 mnt/old/f", "3 mnt/old/ mnt/new/", "0 mnt/new/g"}));
    umount2(inner.c_str(), MNT_DETACH);
}

// Each tree moved in holds what follows it until the queue has been read past
// it. When writing the first hold's events learns a second tree, the same
// read call reads on, rather than leaving the rest to the hold's bound.
TEST_P(WatchedTree, TreesMovedInOneAfterTheOtherAreAllInTheFirstRead) {
    Before({"out/A", "out/B"});
    StartWatching();
    Run({Rename("out/A", "w/A"), Rename("out/B", "w/B"), Touch("w/B/f")});
    std::vector<Record> records;
    std::string error;
    ASSERT_TRUE(session.ReadOnce(records, error, 5000)) << error;
    EXPECT_EQ(RenderAll(records, watched), std::vector<std::string>({"7 A/", "7 B/", "0 B/f"}));
}

// A watch added walks its tree as it is now, ahead of the events still
// queued for it; the kernel's queue is unbounded, as the grabber asks, and
// holds more than its default bound (16,384 events) when the watch comes.
// The directory's own events, the last of them, must still get its old name.
TEST_P(WatchedTree, AWatchAddedBehindALongQueueGivesTheEventsWaitingForItTheirPaths) {
    Before({"w2", "w2/A"});
    std::string error;
    ASSERT_TRUE(session.Start(error, true)) << error;
    session.Watch(watched);
    // One file renamed on and on: an event each, none merged into another.
    const size_t renames = KernelQueueLimit() + 4000;
    Run({Touch("w/n0"),
         [&](const std::string& top) {
             for (size_t i = 0; i < renames; ++i)
                 if (rename((top + "/w/n" + std::to_string(i)).c_str(), (top + "/w/n" + std::to_string(i + 1)).c_str()))
                     return false;
             return true;
         },
         Touch("w2/A/f"), Rename("w2/A", "w2/B")});
    session.Watch(base + "/w2");
    auto records = session.CollectUntil(
        base + "/w2", [&](const std::vector<Record>& got) { return RenderAll(got, base + "/w2", true).size() >= 2; },
        error, 60000);
    EXPECT_EQ(error, "");
    EXPECT_EQ(RenderAll(records, base + "/w2", true), std::vector<std::string>({"0 A/f", "3 A/ B/"}));
}

INSTANTIATE_TEST_SUITE_P(Filesystems, WatchedTree, ::testing::Values(FilesystemKind::Tmpfs, FilesystemKind::Ext4),
                         KivTest::NameOfFilesystemKind());

}  // namespace
}  // namespace KivFileEventTest
