// The walk of the disk on real files: a walk a slice at a time learns what a
// whole walk learns, also while directories move and go beside it, and a
// directory looked up by its handle alone gets the place it has, on a
// private tmpfs and a private ext4 image.
#include <gtest/gtest.h>

#include <sys/epoll.h>
#include <sys/fanotify.h>

#include <memory>

#include "ChangeTranslator.h"
#include "DirectoryMap.h"
#include "DiskTrees.h"
#include "FilesystemMarks.h"
#include "KernelRecordReader.h"
#include "MountTable.h"
#include "PrivateFilesystems.h"
#include "UniqueFd.h"

namespace KivFileEvent {
namespace {

enum class Kind { Tmpfs, Ext4 };

// One fanotify group's marks for a watch of <fs>/w, and maps learned through them.
class SlicedWalk : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root: fanotify filesystem marks need CAP_SYS_ADMIN";
        std::string error;
        ASSERT_TRUE(KivTest::EnterPrivateMountNamespace(error)) << error;
        if (GetParam() == Kind::Tmpfs) {
            tmpfs = std::make_unique<KivTest::PrivateTmpfs>();
            base = tmpfs->path;
        } else {
            ext4 = std::make_unique<KivTest::PrivateExt4>();
            base = ext4->path;
            if (base.empty()) GTEST_SKIP() << ext4->error;
        }
        ASSERT_FALSE(base.empty());
        watched = base + "/w";
        ASSERT_EQ(mkdir(watched.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((base + "/out").c_str(), 0755), 0);
        epoll.reset(epoll_create1(EPOLL_CLOEXEC));
        ASSERT_TRUE(epoll.valid());
        marks =
            std::make_unique<FilesystemMarks>(epoll.get(), FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_REPORT_DFID_NAME_TARGET,
                                              FAN_CREATE | FAN_ONDIR, MarkPolicy::Automatic);
        known = std::make_unique<DirectoryMap>(watches);
        disk = std::make_unique<DiskTrees>(*marks, *known);
        watches.Add(watched, true);
    }

    // A map that knows the mount roots, as the device's does.
    void KnowMounts(DirectoryMap& map) {
        KivCore::UniqueFd table(open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
        std::vector<MountEntry> mounts;
        ASSERT_TRUE(ReadMountTable(table.get(), mounts));
        FilesystemChanges changes = marks->Update(mounts, watches, 0, 0);
        for (const auto& root : changes.mountPaths) map.SetMountPaths(root.key, root.paths, root.filesystemGone);
        // A second map gets what the first got: the roots are known already.
        for (const MarkedFilesystem* filesystem : {marks->Find(FilesystemOf(base))})
            if (filesystem)
                for (const MountRoot& root : filesystem->roots) map.SetMountPaths(root.key, {root.at});
    }

    FilesystemId FilesystemOf(const std::string& path) {
        KivCore::UniqueFd fd(open(path.c_str(), O_PATH | O_CLOEXEC));
        FilesystemId fsid;
        EXPECT_TRUE(FilesystemIdOfDescriptor(fd.get(), fsid));
        return fsid;
    }
    FileHandleKey KeyOf(const std::string& path) {
        KivCore::UniqueFd fd(open(path.c_str(), O_PATH | O_CLOEXEC));
        FileHandleKey key;
        EXPECT_TRUE(FileHandleKeyAt(fd.get(), "", FilesystemOf(path), key, nullptr)) << path;
        return key;
    }
    std::vector<std::string> PathsIn(DirectoryMap& map, const std::string& path) {
        std::vector<DirectoryMap::BuiltPath> built;
        Relevance relevance;
        map.PathsOf(KeyOf(path), built, relevance);
        std::vector<std::string> paths;
        for (const auto& one : built) paths.push_back(one.path);
        return paths;
    }

    std::unique_ptr<KivTest::PrivateTmpfs> tmpfs;
    std::unique_ptr<KivTest::PrivateExt4> ext4;
    std::string base, watched;
    KivCore::UniqueFd epoll;
    std::unique_ptr<FilesystemMarks> marks;
    std::unique_ptr<DiskTrees> disk;
    WatchedPaths watches;
    std::unique_ptr<DirectoryMap> known;  // the one the disk places directories by, as the device's map
};

TEST_P(SlicedWalk, ASliceAtATimeLearnsWhatAWholeWalkLearns) {
    // Wide and deep, odd names, a link to a directory (never followed), a
    // directory outside the watch.
    std::vector<std::string> directories;
    for (int i = 0; i < 12; ++i) {
        std::string top = watched + "/d" + std::to_string(i) + (i % 3 == 0 ? " spaced\n" : "");
        directories.push_back(top);
        for (int j = 0; j < 6; ++j) directories.push_back(top + "/s" + std::to_string(j));
    }
    std::string deep = watched + "/deep";
    directories.push_back(deep);
    for (int level = 0; level < 30; ++level) directories.push_back(deep += "/l" + std::to_string(level));
    for (const std::string& dir : directories) ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << dir;
    ASSERT_EQ(symlink("../out", (watched + "/link").c_str()), 0);
    ASSERT_EQ(mkdir((base + "/out/hidden").c_str(), 0755), 0);

    DirectoryMap whole(watches), sliced(watches);
    KnowMounts(whole);
    KnowMounts(sliced);
    disk->WalkAll(whole, watches);
    WalkFront front = disk->StartWalkAll();
    int slices = 0;
    while (!front.Done()) {
        disk->WalkOn(front, sliced, watches, 1);
        ++slices;
    }
    EXPECT_GT(slices, static_cast<int>(directories.size()));
    whole.Settle();
    sliced.Settle();
    EXPECT_EQ(sliced.DirectoryCount(), whole.DirectoryCount());
    directories.push_back(watched);
    for (const std::string& dir : directories) {
        EXPECT_EQ(PathsIn(sliced, dir), std::vector<std::string>{dir});
        EXPECT_EQ(PathsIn(whole, dir), std::vector<std::string>{dir});
    }
    EXPECT_TRUE(PathsIn(sliced, base + "/out/hidden").empty());
}

TEST_P(SlicedWalk, ADirectoryLookedUpByItsHandleGetsThePlaceItHasNow) {
    std::string deep = watched;
    for (int level = 0; level < 8; ++level) ASSERT_EQ(mkdir((deep += "/l" + std::to_string(level)).c_str(), 0755), 0);
    ASSERT_EQ(mkdir((base + "/out/x").c_str(), 0755), 0);
    FileHandleKey key = KeyOf(deep);
    FileHandleKey outside = KeyOf(base + "/out/x");
    // Moved since its handle was taken: where it is now counts.
    ASSERT_EQ(rename((watched + "/l0").c_str(), (watched + "/moved").c_str()), 0);
    std::string now = watched + "/moved" + deep.substr(watched.size() + 3);

    DirectoryMap map(watches);
    KnowMounts(map);
    std::vector<FileHandleKey> learned;
    ASSERT_EQ(disk->LearnPlace(key, map, watches, learned), PlaceFound::Learned);
    EXPECT_EQ(PathsIn(map, now), std::vector<std::string>{now});
    // The watched directory and every step below it were new to the map.
    EXPECT_EQ(learned.size(), 9u);
    EXPECT_EQ(learned.back(), key);
    EXPECT_EQ(disk->LearnPlace(outside, map, watches, learned), PlaceFound::Nowhere);
    EXPECT_FALSE(map.Knows(outside));
    // Gone: nothing to learn.
    KivTest::RemoveTree(watched + "/moved");
    DirectoryMap after(watches);
    KnowMounts(after);
    EXPECT_EQ(disk->LearnPlace(key, after, watches, learned), PlaceFound::Nowhere);
}

// The translator's walk after a loss, a directory at a time, while the
// stream tells of changes beside it: a directory moved from where the walk
// has not been to where it has, and one removed before its turn. Once the
// walk is done, the map is what a whole walk of the tree as it is now
// gives, and a change deep in the moved tree is reported where it is.
TEST_P(SlicedWalk, TheSlicedWalkAfterALossGivesTheMapOfAWholeWalk) {
    for (const char* dir : {"/a", "/a/x", "/a/x/y", "/a/x/y/z", "/b", "/b/gone", "/c"})
        ASSERT_EQ(mkdir((watched + dir).c_str(), 0755), 0) << dir;
    KnowMounts(*known);
    KernelRecordBuffer records;
    HoldLimits limits;
    limits.walkSlice = 1;
    ChangeTranslator translator(*known, watches, *disk, records, 1, limits);
    translator.LearnTrees(disk->MountRoots(), watches, 0);
    translator.ReadStarted();
    translator.QueueDrained();
    KernelChange overflow;
    overflow.mask = FAN_Q_OVERFLOW;
    translator.Add(overflow);
    // Until the watched directory is listed; what is below it is not yet.
    for (int slice = 0; slice < 100 && !known->Knows(KeyOf(watched + "/a")); ++slice) translator.ContinueWalk(0);
    ASSERT_TRUE(known->Knows(KeyOf(watched + "/a")));
    ASSERT_FALSE(known->Knows(KeyOf(watched + "/a/x")));
    FileHandleKey a = KeyOf(watched + "/a"), x = KeyOf(watched + "/a/x"), z = KeyOf(watched + "/a/x/y/z");
    FileHandleKey b = KeyOf(watched + "/b"), gone = KeyOf(watched + "/b/gone");
    ASSERT_EQ(rename((watched + "/a/x").c_str(), (watched + "/x").c_str()), 0);
    ASSERT_EQ(rmdir((watched + "/b/gone").c_str()), 0);
    KernelChange moved;
    moved.mask = FAN_RENAME | FAN_ONDIR;
    moved.pid = 7;
    moved.oldDirectory = a;
    moved.oldName = "x";
    moved.newDirectory = KeyOf(watched);
    moved.newName = "x";
    moved.target = x;
    KernelChange removed;
    removed.mask = FAN_DELETE | FAN_ONDIR;
    removed.pid = 7;
    removed.directory = b;
    removed.name = "gone";
    removed.target = gone;
    translator.ReadStarted();
    translator.Add(moved);
    translator.Add(removed);
    translator.QueueDrained();
    for (int slice = 0; slice < 100 && translator.Walking(); ++slice) {
        translator.ContinueWalk(0);
        translator.ReadStarted();
        translator.QueueDrained();
    }
    ASSERT_FALSE(translator.Walking());
    translator.ReadStarted();
    translator.QueueDrained();
    KernelChange made;
    made.mask = FAN_CREATE;
    made.pid = 7;
    made.directory = z;
    made.name = "f";
    translator.Add(made);

    std::vector<char> bytes(1 << 16);
    bool tooSmall = false;
    size_t length = records.Take(bytes.data(), bytes.size(), tooSmall);
    std::vector<KivFileEventTest::Record> parsed;
    std::string error;
    ASSERT_TRUE(KivFileEventTest::ReadRecords(bytes.data(), length, parsed, error)) << error;
    std::vector<std::string> told;
    for (const auto& record : parsed) {
        std::string line = std::to_string(record.type);
        for (const auto& file : record.files) line += " " + file.path;
        told.push_back(line);
    }
    EXPECT_EQ(told, (std::vector<std::string>{"999", "3 " + watched + "/a/x " + watched + "/x",
                                              "1 " + watched + "/b/gone", "0 " + watched + "/x/y/z/f"}));

    DirectoryMap whole(watches);
    KnowMounts(whole);
    disk->WalkAll(whole, watches);
    whole.Settle();
    for (const char* dir : {"", "/a", "/x", "/x/y", "/x/y/z", "/b", "/c"}) {
        EXPECT_EQ(PathsIn(*known, watched + dir), std::vector<std::string>{watched + dir}) << dir;
        EXPECT_EQ(PathsIn(whole, watched + dir), std::vector<std::string>{watched + dir}) << dir;
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, SlicedWalk, ::testing::Values(Kind::Tmpfs, Kind::Ext4),
                         [](const ::testing::TestParamInfo<Kind>& kind) {
                             return kind.param == Kind::Tmpfs ? "PrivateTmpfs" : "PrivateExt4";
                         });

}  // namespace
}  // namespace KivFileEvent
