// Snapshots and rescans of real directories: a snapshot, changes made while
// no events are seen, a fresh scan, and the differences as a consumer would
// apply them one after the other.
#include "SnapshotDiff.h"
#include "TreeScan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "EventLines.h"
#include "RunInChild.h"
#include "ScratchFiles.h"

namespace {

using KivFileEvent::DiffSnapshots;
using KivFileEvent::SnapshotTree;
using KivFileEvent::TreePlace;
using KivFileEvent::TreeScan;
using ResyncTest::MakeTree;

std::string At(const std::string& root, const std::string& name) {
    return root + "/" + name;
}

// Takes the baseline into a fresh tree. Any trouble fails the test here, since what is missing
// from the baseline would later read as a change.
void Scan(SnapshotTree& tree, const std::string& root, bool recursive) {
    TreeScan scan(tree, tree.Root(), root, recursive);
    scan.Finish();
    EXPECT_TRUE(scan.Troubles().empty());
}

// Scans `root` into a second tree and gives its differences from `old` as text lines. With `keep`,
// the new tree is handed out to serve as the next baseline.
std::vector<std::string> Rescan(const SnapshotTree& old, const std::string& root, bool recursive,
                                SnapshotTree* keep = nullptr) {
    SnapshotTree fresh;
    // Must come before the scan: SameIdentity compares device ordinals, which mean the same
    // filesystem only under a shared numbering. With separate ones, a renamed entry could look
    // like a different inode.
    fresh.ShareDevices(old);
    TreeScan scan(fresh, fresh.Root(), root, recursive);
    scan.Finish();
    TreePlace place;
    place.root = root;
    std::vector<FSGrabMsg> out;
    DiffSnapshots(old, fresh, scan.Unreadable(), place, out);
    for (const FSGrabMsg& msg : out) EXPECT_TRUE(msg.fromRescan);
    // Moved only after the comparison, which still reads it. The scan keeps a reference to
    // `fresh`, so no step may follow.
    if (keep != nullptr) *keep = std::move(fresh);
    return ResyncTest::Lines(out, root);
}

// One scenario: `before` builds the tree, `change` alters it on disk given the root's path, and
// `expected` holds the lines, whose order is not compared.
struct Case {
    const char* name;
    std::vector<std::string> before;
    std::function<void(const std::string&)> change;
    std::vector<std::string> expected;
};

TEST(RescanTest, ReportsEachKindOfChangeInAnOrderThatCanBeApplied) {
    const std::vector<Case> cases = {
        {"nothing changed", {"d a", "f a/x 1", "f b 2"}, [](const std::string&) {}, {}},
        {"a file appears",
         {"d a"},
         [](const std::string& r) { KivTest::WriteFile(At(r, "a/new"), "n"); },
         {"created a/new"}},
        {"a file goes", {"f gone 1"}, [](const std::string& r) { unlink(At(r, "gone").c_str()); }, {"deleted gone"}},
        {"a file grows",
         {"f grows 1"},
         [](const std::string& r) { KivTest::WriteFile(At(r, "grows"), "more", O_WRONLY | O_APPEND); },
         {"modified grows"}},
        {"only the modification time changes",
         {"f touched 1"},
         [](const std::string& r) { ResyncTest::SetModificationTime(At(r, "touched"), 1000000); },
         {"modified touched"}},
        {"a file is renamed",
         {"d a", "f a/old 1"},
         [](const std::string& r) { rename(At(r, "a/old").c_str(), At(r, "new").c_str()); },
         {"renamed a/old -> new"}},
        {"a renamed directory takes its content along unreported",
         {"d a", "d a/s", "f a/s/x 1", "f a/y 2"},
         [](const std::string& r) { rename(At(r, "a").c_str(), At(r, "b").c_str()); },
         {"renamed dir a -> b"}},
        {"inside a renamed directory, changes read by the new path",
         {"d a", "f a/x 1", "f a/y 2"},
         [](const std::string& r) {
             // A consumer applies the directory's rename first, after which a/x no longer exists
             // for it. The later lines must therefore say b/x and b/y, though the old snapshot
             // knew them under a.
             rename(At(r, "a").c_str(), At(r, "b").c_str());
             KivTest::WriteFile(At(r, "b/x"), "longer", O_WRONLY | O_APPEND);
             rename(At(r, "b/y").c_str(), At(r, "b/z").c_str());
         },
         {"renamed dir a -> b", "modified b/x", "renamed b/y -> b/z"}},
        {"a file moves into a new directory",
         {"f f 1"},
         [](const std::string& r) {
             mkdir(At(r, "n").c_str(), 0755);
             rename(At(r, "f").c_str(), At(r, "n/f").c_str());
         },
         {"created dir n", "renamed f -> n/f"}},
        {"a rename over an existing file deletes it first",
         {"f a 1", "f b 2"},
         [](const std::string& r) { rename(At(r, "a").c_str(), At(r, "b").c_str()); },
         {"deleted b", "renamed a -> b"}},
        {"a save by rename from a hidden name is a modification",
         {"f doc 1"},
         [](const std::string& r) {
             // The saved file brings another inode to the name doc. As a file stood there before
             // and after, and the hidden name is never an entry, one modification is expected
             // instead of a deletion and a creation.
             KivTest::WriteFile(At(r, ".doc.tmp"), "saved");
             rename(At(r, ".doc.tmp").c_str(), At(r, "doc").c_str());
         },
         {"modified doc"}},
        {"a file becomes a directory",
         {"f x 1"},
         [](const std::string& r) {
             unlink(At(r, "x").c_str());
             mkdir(At(r, "x").c_str(), 0755);
         },
         {"deleted x", "created dir x"}},
        {"a removed directory's entries go before it",
         {"d a", "d a/s", "f a/s/x 1"},
         [](const std::string& r) { KivTest::RemoveTree(At(r, "a")); },
         {"deleted a/s/x", "deleted dir a/s", "deleted dir a"}},
        {"a file leaves a directory that is then removed",
         {"d a", "f a/keep 1", "f a/drop 2"},
         [](const std::string& r) {
             // The order matters to a consumer: were the deletion of a applied first, the kept
             // file would be gone before its rename could be replayed.
             rename(At(r, "a/keep").c_str(), At(r, "keep").c_str());
             KivTest::RemoveTree(At(r, "a"));
         },
         {"renamed a/keep -> keep", "deleted a/drop", "deleted dir a"}},
        {"hidden names are not reported, but what lies below a hidden directory is",
         {"d .git", "f .git/config 1"},
         [](const std::string& r) {
             // Four changes, one line: the files .hidden and .git/.lock are skipped by the scan,
             // .cache is in the tree only as a place to go through, and .git/config has a plain
             // name of its own.
             KivTest::WriteFile(At(r, ".hidden"), "h");
             KivTest::WriteFile(At(r, ".git/config"), "changed", O_WRONLY | O_APPEND);
             KivTest::WriteFile(At(r, ".git/.lock"), "l");
             mkdir(At(r, ".cache").c_str(), 0755);
         },
         {"modified .git/config"}},
        {"a directory renamed to a hidden name reads as deleted, its content as moved below it",
         {"d a", "f a/x 1"},
         [](const std::string& r) { rename(At(r, "a").c_str(), At(r, ".a").c_str()); },
         {"renamed a/x -> .a/x", "deleted dir a"}},
        {"a directory that takes the place of its own ancestor reads as created there, with what it holds",
         {"d q", "d q/r", "d q/r/t", "f q/r/t/x 1", "f q/r/y 2"},
         [](const std::string& r) {
             // The inode of q/r/t ends up at q, the place of its own ancestor. A rename line could
             // not be applied: the old q must be deleted first, and t lies inside it. So the
             // expected lines delete everything and create q and q/x anew.
             rename(At(r, "q/r/t").c_str(), At(r, "t").c_str());
             KivTest::RemoveTree(At(r, "q"));
             rename(At(r, "t").c_str(), At(r, "q").c_str());
         },
         {"deleted q/r/t/x", "deleted dir q/r/t", "deleted q/r/y", "deleted dir q/r", "deleted dir q", "created dir q",
          "created q/x"}},
    };
    for (const Case& c : cases) {
        KivTest::TempDir dir;
        ASSERT_TRUE(MakeTree(dir.path, c.before)) << c.name;
        SnapshotTree tree;
        Scan(tree, dir.path, true);
        std::map<std::string, bool> listing = ResyncTest::Listing(dir.path, true);
        c.change(dir.path);
        SnapshotTree after;
        std::vector<std::string> lines = Rescan(tree, dir.path, true, &after);
        // Sorted, because a directory is read in whatever order the filesystem gives and unrelated
        // lines may swap. The order that matters is tested by Apply.
        EXPECT_EQ(ResyncTest::Sorted(lines), ResyncTest::Sorted(c.expected)) << c.name;
        std::string why;
        EXPECT_TRUE(ResyncTest::Apply(listing, lines, why)) << c.name << ": does not apply at '" << why << "'";
        EXPECT_EQ(listing, ResyncTest::Listing(dir.path, true)) << c.name << ": applied, the lines give the new tree";
        // The disk did not change since `after` was read, so any line here would mean that the new
        // tree cannot serve as the next baseline.
        EXPECT_EQ(Rescan(after, dir.path, true), std::vector<std::string>()) << c.name << ": a second rescan";
    }
}

TEST(RescanTest, AWatchWithoutRecursiveLooksAtDirectChildrenOnly) {
    KivTest::TempDir dir;
    ASSERT_TRUE(MakeTree(dir.path, {"d sub", "f sub/deep 1", "f top 2", "d .hid", "f .hid/x 3"}));
    SnapshotTree tree;
    Scan(tree, dir.path, false);
    // .hid is not counted: a scan that is not recursive skips every name that begins with a dot,
    // directories too.
    EXPECT_EQ(tree.Size(), 2u) << "sub and top";
    KivTest::WriteFile(At(dir.path, "sub/deep"), "changed below", O_WRONLY | O_APPEND);
    // Creating an entry gives sub itself a new modification time. The expected lines hold only its
    // rename, so a directory's changed time is not reported.
    KivTest::WriteFile(At(dir.path, "sub/another"), "a");
    KivTest::WriteFile(At(dir.path, ".hid/x"), "changed", O_WRONLY | O_APPEND);
    KivTest::WriteFile(At(dir.path, "top"), "grown", O_WRONLY | O_APPEND);
    rename(At(dir.path, "sub").c_str(), At(dir.path, "moved").c_str());
    EXPECT_EQ(ResyncTest::Sorted(Rescan(tree, dir.path, false)),
              (std::vector<std::string>{"modified top", "renamed dir sub -> moved"}));
}

TEST(RescanTest, ADirectoryThatVanishesDuringTheScanIsReportedAndTheRestGoesOn) {
    KivTest::TempDir dir;
    ASSERT_TRUE(MakeTree(dir.path, {"d a", "f a/x 1", "d b", "f b/y 2"}));
    SnapshotTree old;
    Scan(old, dir.path, true);
    KivTest::WriteFile(At(dir.path, "b/y"), "grown", O_WRONLY | O_APPEND);

    SnapshotTree fresh;
    fresh.ShareDevices(old);
    TreeScan scan(fresh, fresh.Root(), dir.path, true);
    // The root's listing is read first; then a is removed before it is opened.
    ASSERT_TRUE(scan.Step(1));
    // Step(1) stopped after the root, as one directory with two entries counts 3 against a budget
    // of 1. Both a and b are now queued, so opening a fails with ENOENT and the scan drops its
    // entry.
    KivTest::RemoveTree(At(dir.path, "a"));
    scan.Finish();
    ASSERT_EQ(scan.Troubles().size(), 1u);
    EXPECT_EQ(scan.Troubles()[0].path, At(dir.path, "a"));
    EXPECT_TRUE(scan.Troubles()[0].vanished);

    TreePlace place;
    place.root = dir.path;
    std::vector<FSGrabMsg> out;
    DiffSnapshots(old, fresh, scan.Unreadable(), place, out);
    EXPECT_EQ(ResyncTest::Lines(out, dir.path),
              (std::vector<std::string>{"modified b/y", "deleted a/x", "deleted dir a"}))
        << "what was read is reported first, what vanished after it";
}

TEST(RescanTest, ADirectoryThatCannotBeListedKeepsWhatWasKnownOfIt) {
    KivTest::TempDir dir;
    ASSERT_TRUE(MakeTree(dir.path, {"d locked", "f locked/x 1", "f open 2"}));
    SnapshotTree old;
    Scan(old, dir.path, true);
    KivTest::WriteFile(At(dir.path, "open"), "grown", O_WRONLY | O_APPEND);
    // The scan may run as another user, who needs to pass through the temporary directory itself;
    // only `locked` is to refuse it.
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
    ASSERT_EQ(chmod(At(dir.path, "locked").c_str(), 0), 0);

    // Root may list anything: the rescan runs as nobody.
    pid_t scanned = KivTest::RunInChild([&] {
        // The group goes first, as a process that has given up root may no longer change it.
        // Without root to begin with, mode 0 stops the test's own user just as well.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return false;
        SnapshotTree fresh;
        fresh.ShareDevices(old);
        TreeScan scan(fresh, fresh.Root(), dir.path, true);
        scan.Finish();
        bool reported = scan.Troubles().size() == 1 && scan.Troubles()[0].path == At(dir.path, "locked") &&
                        scan.Troubles()[0].error == EACCES && !scan.Troubles()[0].vanished;
        TreePlace place;
        place.root = dir.path;
        std::vector<FSGrabMsg> out;
        DiffSnapshots(old, fresh, scan.Unreadable(), place, out);
        // The scan could add nothing below `locked`, so locked/x can be in the new tree only
        // because DiffSnapshots carried it over from the old one. This lookup has to come after
        // that call.
        bool kept = KivFileEvent::FindPath(fresh, "locked/x") != SnapshotTree::kNone &&
                    fresh.HasFlag(KivFileEvent::FindPath(fresh, "locked"), SnapshotTree::kUnreadable);
        return reported && kept && ResyncTest::Lines(out, dir.path) == std::vector<std::string>{"modified open"};
    });
    chmod(At(dir.path, "locked").c_str(), 0755);
    EXPECT_NE(scanned, -1) << "the locked directory was reported, kept its entry, and only 'open' read as changed";
}

// User nobody writes the tree; the scan runs as root, which may read
// anything. A directory on the way to one still to be read is swapped for a
// link to a private directory of someone else, where a directory of the same
// name holds a private file: the scan must go on in the tree, not there.
TEST(RescanTest, ADirectorySwappedForALinkOnTheWayDuringTheScanLeadsNowhereElse) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to act as another user";
    struct SwapCase {
        const char* swapped;  // the directory on the way that becomes a link
        const char* target;   // what the link leads to, in the private directory
        const char* rest;     // from the link on to the directory still to read
    };
    // Both links end at the same place: u leads to the private root and a/b follows, or u/a leads
    // to its /a and b follows. Either way the old path reaches a/b there.
    const SwapCase cases[] = {{"u", "", "a/b"}, {"u/a", "/a", "b"}};
    for (const SwapCase& c : cases) {
        SCOPED_TRACE(c.swapped);
        KivTest::TempDir dir;
        KivTest::TempDir bob;
        ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
        // Nobody must own the tree, because renaming and linking inside a directory takes write
        // permission on it. MakeTree runs as root here, hence the chown of the entries below as
        // well.
        ASSERT_EQ(chown(dir.path.c_str(), 65534, 65534), 0);
        ASSERT_TRUE(MakeTree(dir.path, {"d u", "d u/a", "d u/a/b", "f u/a/b/mine 1"}));
        for (const char* owned : {"u", "u/a", "u/a/b", "u/a/b/mine"})
            ASSERT_EQ(chown(At(dir.path, owned).c_str(), 65534, 65534), 0);
        ASSERT_TRUE(MakeTree(bob.path, {"d a", "d a/b", "f a/b/bob-private-diary.txt 1"}));
        SnapshotTree old;
        Scan(old, dir.path, true);

        SnapshotTree fresh;
        fresh.ShareDevices(old);
        TreeScan scan(fresh, fresh.Root(), dir.path, true);
        // One directory a step: the root, u and u/a are read; u/a/b waits.
        for (int step = 0; step < 3; ++step) ASSERT_TRUE(scan.Step(1));
        const std::string swapped = At(dir.path, c.swapped);
        const std::string target = bob.path + c.target;
        ASSERT_NE(KivTest::RunInChild([&] {
                      return setgid(65534) == 0 && setuid(65534) == 0 &&
                             rename(swapped.c_str(), (swapped + "_old").c_str()) == 0 &&
                             symlink(target.c_str(), swapped.c_str()) == 0;
                  }),
                  -1);
        // access follows links, so this proves the swap took effect; otherwise the checks below
        // could pass without testing anything.
        ASSERT_EQ(access((swapped + "/" + c.rest + "/bob-private-diary.txt").c_str(), F_OK), 0)
            << "the old path leads into the private directory now";
        // The waiting entry holds an open descriptor of u/a and opens b from it. A descriptor
        // stays with its directory through a rename, so the swapped path is not consulted.
        scan.Finish();
        EXPECT_EQ(KivFileEvent::FindPath(fresh, "u/a/b/bob-private-diary.txt"), SnapshotTree::kNone);
        EXPECT_NE(KivFileEvent::FindPath(fresh, "u/a/b/mine"), SnapshotTree::kNone)
            << "the directory read is the one that was in the tree";
    }
}

}  // namespace
