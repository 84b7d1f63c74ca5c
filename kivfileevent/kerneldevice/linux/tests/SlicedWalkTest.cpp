// The walk of the disk on real files: a walk a slice at a time learns what a
// whole walk learns, and a directory looked up by its handle alone gets the
// place it has, on a private tmpfs and a private ext4 image.
#include <gtest/gtest.h>

#include <sys/epoll.h>
#include <sys/fanotify.h>

#include <memory>

#include "DirectoryMap.h"
#include "DiskTrees.h"
#include "FilesystemMarks.h"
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
    ASSERT_TRUE(disk->LearnPlace(key, map, watches));
    EXPECT_EQ(PathsIn(map, now), std::vector<std::string>{now});
    EXPECT_FALSE(disk->LearnPlace(outside, map, watches));
    EXPECT_FALSE(map.Knows(outside));
    // Gone: nothing to learn.
    KivTest::RemoveTree(watched + "/moved");
    DirectoryMap after(watches);
    KnowMounts(after);
    EXPECT_FALSE(disk->LearnPlace(key, after, watches));
}

INSTANTIATE_TEST_SUITE_P(Kinds, SlicedWalk, ::testing::Values(Kind::Tmpfs, Kind::Ext4),
                         [](const ::testing::TestParamInfo<Kind>& kind) {
                             return kind.param == Kind::Tmpfs ? "PrivateTmpfs" : "PrivateExt4";
                         });

}  // namespace
}  // namespace KivFileEvent
