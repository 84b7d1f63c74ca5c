// The marks against a mount table that no longer stands: a filesystem that
// leaves a watched tree is a changed mount point, whether the table was read
// before it left (and its root is looked at after) or shows it elsewhere now.
#include <gtest/gtest.h>

#include <sys/epoll.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "FilesystemMarks.h"
#include "MountTable.h"
#include "PrivateFilesystems.h"
#include "UniqueFd.h"

namespace KivFileEvent {
namespace {

// Reads the mount table afresh on each call, so the result shows the mounts as they stand at that
// moment. A failed read marks the test as failed but does not stop it, and the caller goes on with
// whatever was gathered.
std::vector<MountEntry> Table() {
    KivCore::UniqueFd fd(open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    std::vector<MountEntry> mounts;
    EXPECT_TRUE(fd.valid() && ReadMountTable(fd.get(), mounts));
    return mounts;
}

// One way for a filesystem to leave. Both callbacks get the same two paths, and `leave` returns
// false with errno still set, which the test prints.
struct Departure {
    const char* name;
    // Takes the filesystem at `point` out of it; `elsewhere` is a directory outside the watch.
    std::function<bool(const std::string& point, const std::string& elsewhere)> leave;
    // Undoes what is left of it, for the next case.
    std::function<void(const std::string& point, const std::string& elsewhere)> clean;
};

TEST(FilesystemMarks, AFilesystemThatLeavesAWatchedTreeIsAChangedPointHoweverLateTheTable) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: fanotify filesystem marks need CAP_SYS_ADMIN";
    std::string error;
    // Must come before any mount below: the kernel refuses MS_MOVE for a mount whose parent mount
    // is shared.
    ASSERT_TRUE(KivTest::EnterPrivateMountNamespace(error)) << error;
    const Departure departures[] = {
        {"unmounted", [](const std::string& point, const std::string&) { return umount2(point.c_str(), MNT_DETACH) == 0; },
         [](const std::string&, const std::string&) {}},
        {"moved out of the watch",
         [](const std::string& point, const std::string& elsewhere) {
             // The filesystem stays mounted with the same device number, so a later table still
             // lists it, but at `elsewhere`.
             return mount(point.c_str(), elsewhere.c_str(), nullptr, MS_MOVE, nullptr) == 0;
         },
         [](const std::string&, const std::string& elsewhere) { umount2(elsewhere.c_str(), MNT_DETACH); }},
        {"covered by another mount",
         [](const std::string& point, const std::string&) {
             // The first tmpfs stays mounted underneath, so a later table has two entries for
             // `point`, while the path leads to the cover.
             return mount("kivcover", point.c_str(), "tmpfs", 0, nullptr) == 0;
         },
         [](const std::string& point, const std::string&) {
             // Two mounts are stacked here: the first call takes off the cover, the second the
             // tmpfs under it.
             umount2(point.c_str(), MNT_DETACH);
             umount2(point.c_str(), MNT_DETACH);
         }},
    };
    for (const Departure& departure : departures) {
        for (bool tableReadBefore : {true, false}) {
            SCOPED_TRACE(std::string(departure.name) + (tableReadBefore ? ", table read before" : ", table read after"));
            KivTest::TempDir point, elsewhere;
            ASSERT_EQ(mount("kivfan", point.path.c_str(), "tmpfs", 0, nullptr), 0) << std::strerror(errno);
            std::string watched = point.path + "/w";
            ASSERT_EQ(mkdir(watched.c_str(), 0755), 0);
            // Declared before `marks`, so it is closed only after `marks` is destroyed.
            KivCore::UniqueFd epoll(epoll_create1(EPOLL_CLOEXEC));
            ASSERT_TRUE(epoll.valid());
            FilesystemMarks marks(epoll.get(), FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_REPORT_DFID_NAME_TARGET,
                                  FAN_CREATE | FAN_ONDIR, MarkPolicy::Automatic);
            WatchedPaths watches;
            watches.Add(watched, true);
            struct stat status {};
            // The device number has to be taken now, since after the departure this path no longer
            // leads to the filesystem.
            ASSERT_EQ(stat(watched.c_str(), &status), 0);
            marks.Update(Table(), watches, 0, 1);
            // Without a mark to begin with, the departure would have nothing to change.
            ASSERT_TRUE(marks.Marks(status.st_dev));

            // Has to be read before `leave`, as it plays the outdated table that still lists the
            // tmpfs at `point`.
            std::vector<MountEntry> before = Table();
            ASSERT_TRUE(departure.leave(point.path, elsewhere.path)) << std::strerror(errno);
            std::vector<std::string> changed;
            // Gathers the points over all updates, so it does not matter which of the two reports
            // the change.
            auto update = [&](const std::vector<MountEntry>& mounts) {
                FilesystemChanges changes = marks.Update(mounts, watches, 0, 1);
                changed.insert(changed.end(), changes.changedPoints.begin(), changes.changedPoints.end());
            };
            if (tableReadBefore) update(before);
            update(Table());
            // The point expected is the mount's own path, not the watched directory `w` below it.
            EXPECT_NE(std::find(changed.begin(), changed.end(), point.path), changed.end())
                << "the mount point left unsaid";
            departure.clean(point.path, elsewhere.path);
        }
    }
}

}  // namespace
}  // namespace KivFileEvent
