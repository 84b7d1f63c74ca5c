// The backend on real files: every change is made by a child process (the
// backend leaves out its own process's events), and the records are read
// back through the device interface as the grabber reads them.
#include <gtest/gtest.h>

#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>

#include "Capabilities.h"
#include "DeviceTestSupport.h"
#include "FilesystemKinds.h"
#include "OwnChanges.h"
#include "UniqueFd.h"
#include "WaitOrKill.h"

namespace KivFileEventTest {
namespace {

using KivTest::OwnLinesAsSet;
using KivTest::OwnLinesInOrder;

constexpr const char* kNeedsRoot = "needs root: fanotify filesystem marks need CAP_SYS_ADMIN";

using KivTest::FilesystemKind;
using KivTest::NameOfFilesystemKind;

// A device session and a temporary directory on the filesystem under test,
// which the device is told is watched. The tmpfs is mounted only after the
// clone exists, so its mark comes from the mount-table watch.
class OnFilesystem : public ::testing::TestWithParam<FilesystemKind> {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
        std::string error;
        if (KivTest::IsPrivate(GetParam())) {
            ASSERT_TRUE(EnterPrivateMountNamespace(error)) << error;
        }
        ASSERT_TRUE(session.Start(error)) << error;
        filesystem = std::make_unique<KivTest::TestFilesystem>(GetParam());
        ASSERT_FALSE(filesystem->path.empty()) << filesystem->error;
        if (KivTest::IsPrivate(GetParam())) {
            // The read that follows a mount-table change marks the new filesystem.
            char buffer[4096];
            ASSERT_GE(session.clone.Read(buffer, sizeof buffer), 0);
        }
        root = std::make_unique<TempDir>(filesystem->path);
        ASSERT_FALSE(root->path.empty());
        session.Watch(root->path);
    }

    // Collects the records under `dir` until `count` of them (events-dropped
    // records aside) have come.
    std::vector<Record> Collect(const std::string& dir, size_t count, int timeoutMs = 10000) {
        std::string error;
        auto records = session.CollectUntil(
            dir, [&](const std::vector<Record>& got) { return RenderAll(got, dir).size() >= count; }, error, timeoutMs);
        EXPECT_EQ(error, "");
        return records;
    }

    DeviceSession session;
    std::unique_ptr<KivTest::TestFilesystem> filesystem;
    std::unique_ptr<TempDir> root;
};

struct ChangeCase {
    const char* name;
    Step setup;               // made by the test process itself: never reported
    std::vector<Step> steps;  // each one in a child of its own, so the kernel merges nothing across steps
    std::vector<std::string> expected;
};

std::vector<ChangeCase> ChangeCases() {
    return {
        {"create", Nothing(), {Touch("a")}, {"0 a"}},
        {"write", Touch("a"), {Append("a")}, {"4 a"}},
        {"writes of one process", Touch("a"), {Append("a", 3)}, {"4 a"}},
        {"delete", Touch("a"), {Unlink("a")}, {"1 a"}},
        {"mkdir", Nothing(), {MakeDir("d")}, {"7 d/"}},
        {"rmdir", MakeDir("d"), {RemoveDir("d")}, {"1 d/"}},
        {"rename file", Touch("a"), {Rename("a", "b")}, {"3 a b"}},
        {"rename between directories",
         All({MakeDir("in"), MakeDir("out"), Touch("out/x")}),
         {Rename("out/x", "in/x"), Rename("in/x", "out/y")},
         {"3 out/x in/x", "3 in/x out/y"}},
        {"rename directory, then use it", MakeDir("d"), {Rename("d", "e"), Touch("e/x")}, {"3 d/ e/", "0 e/x"}},
        {"rename unseen parent of an unseen directory",
         All({MakeDir("p"), MakeDir("p/q")}),
         {Rename("p", "r"), Touch("r/q/z")},
         {"3 p/ r/", "0 r/q/z"}},
        {"paths as they were, in one batch",
         Nothing(),
         {MakeDir("s"), Touch("s/z1"), Rename("s", "t"), Touch("t/z2"), Rename("t/z2", "z3")},
         {"7 s/", "0 s/z1", "3 s/ t/", "0 t/z2", "3 t/z2 z3"}},
        {"nested directories",
         Nothing(),
         {MakeDir("n"), MakeDir("n/m"), MakeDir("n/m/l"), Touch("n/m/l/f")},
         {"7 n/", "7 n/m/", "7 n/m/l/", "0 n/m/l/f"}},
        {"create, write and delete merged by the kernel",
         Nothing(),
         {All({Touch("a"), Append("a"), Unlink("a")})},
         {"0 a", "4 a", "1 a"}},
        {"names with spaces, newlines, other bytes, leading dots",
         Nothing(),
         {Touch("a b"), Touch("line\nbreak"), Touch("caf\xc3\xa9\xff"), Touch(".hidden")},
         {"0 a b", "0 line\nbreak", "0 caf\xc3\xa9\xff", "0 .hidden"}},
    };
}

// A case whose records were lost to other processes' traffic is tried again
// in a fresh directory, so that a busy machine still checks whole streams.
constexpr int kAttempts = 3;

TEST_P(OnFilesystem, EachChangeIsOneRecordWithItsPathsAndFileInfo) {
    std::vector<ChangeCase> cases = ChangeCases();
    for (size_t index = 0; index < cases.size(); ++index) {
        const ChangeCase& change = cases[index];
        SCOPED_TRACE(change.name);
        std::string dir;
        std::vector<Record> records;
        std::set<int32_t> pids;
        int64_t before = 0;
        for (int attempt = 0; attempt < kAttempts && (attempt == 0 || HasLoss(records)); ++attempt) {
            dir = root->path + "/case" + std::to_string(index) + "." + std::to_string(attempt);
            ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
            ASSERT_TRUE(change.setup(dir));
            before = WallClockNanoseconds();
            pids.clear();
            for (const Step& step : change.steps) {
                pid_t child = RunInChild([&] { return step(dir); });
                ASSERT_GT(child, 0) << "a step failed";
                pids.insert(child);
            }
            records = Collect(dir, change.expected.size());
        }
        int64_t after = WallClockNanoseconds();
        EXPECT_TRUE(OwnLinesInOrder(RenderAll(records, dir), change.expected, HasLoss(records)));
        for (const Record& record : records) {
            if (record.type == 999) continue;
            EXPECT_TRUE(pids.count(record.pid)) << Render(record, dir) << " has pid " << record.pid;
            EXPECT_TRUE(record.hasTimestamp);
            EXPECT_GE(record.timestamp, before);
            EXPECT_LE(record.timestamp, after);
            EXPECT_EQ(record.files.size(), record.type == 3 ? 2u : 1u);
            // The type and the filesystem come with the event; nothing of the
            // file is looked up, so the rest says "not known".
            const FileArgs& last = record.files.back();
            struct stat status;
            ASSERT_EQ(stat(dir.c_str(), &status), 0);
            EXPECT_EQ(last.dev, status.st_dev) << Render(record, dir);
            EXPECT_EQ(last.ino, 0u);
            EXPECT_EQ(last.uid, 0xFFFFFFFFu);
            EXPECT_EQ(last.gid, 0xFFFFFFFFu);
            EXPECT_EQ(last.mode & ~S_IFMT, 0u) << Render(record, dir);
        }
    }
}

// A tree made before the clone existed, removed at once: every directory is
// gone before its events are read, and only later events say where it was.
TEST_P(OnFilesystem, RemovingATreeNobodySawBeingMadeKeepsEveryPath) {
    std::string top = root->path + "/tree";
    std::vector<std::string> expected;
    {
        // Made before the clone's first read of it, by this process: unseen.
        std::string dir = top;
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        for (int depth = 0; depth < 12; ++depth) {
            for (int file = 0; file < 3; ++file) {
                std::string path = dir + "/f" + std::to_string(file);
                ASSERT_TRUE(WriteFile(path, "x"));
                expected.push_back("1 " + path.substr(root->path.size() + 1));
            }
            dir += "/d" + std::to_string(depth);
            ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        }
        for (std::string at = dir; at.size() >= top.size(); at = at.substr(0, at.rfind('/')))
            expected.push_back("1 " + at.substr(root->path.size() + 1) + "/");
    }
    ASSERT_GT(RunInChild([&] { return system(("rm -rf '" + top + "'").c_str()) == 0; }), 0);
    std::vector<Record> records = Collect(root->path, expected.size());
    std::vector<std::string> got = RenderAll(records, root->path);
    EXPECT_TRUE(OwnLinesAsSet(got, expected, HasLoss(records)));
    // A directory's removal comes after everything that was in it.
    for (size_t i = 0; i < got.size(); ++i) {
        if (got[i].back() != '/') continue;
        for (size_t j = i + 1; j < got.size(); ++j)
            EXPECT_NE(got[j].compare(0, got[i].size(), got[i]), 0) << got[j] << " after " << got[i];
    }
}

INSTANTIATE_TEST_SUITE_P(Filesystems, OnFilesystem,
                         ::testing::Values(FilesystemKind::RootFilesystem, FilesystemKind::Tmpfs),
                         NameOfFilesystemKind());

TEST(FanotifyDevice, WithoutSysAdminItOpensAndHearsByDirectories) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: to drop the capability in a child";
    // The child gives up every capability; so does an ordinary user. The
    // device still opens, and says how it hears without root.
    pid_t child = RunInChild([] {
        std::string error;
        if (!KivFileEvent::GiveUpCapabilitiesBut({}, error)) return false;
        DeviceSession session;
        return session.Start(error) &&
               session.clone.Listening().find("by marks on the watched directories, without root") == 0;
    });
    EXPECT_GT(child, 0) << "no device without CAP_SYS_ADMIN, or it did not say it hears by directories";
}

// A filesystem whose own root is mounted nowhere, only two of its
// subdirectories (as containers bind-mount volumes): each part is reported
// under the path where it is mounted, whether or not the backend saw the
// mounts being made.
TEST(FanotifyDevice, PartsOfAFilesystemMountedInTwoPlacesGetThoseMountsPaths) {
    if (geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
    std::string error;
    ASSERT_TRUE(EnterPrivateMountNamespace(error)) << error;
    TempDir whole, first, second;
    ASSERT_EQ(mount("kivfan", whole.path.c_str(), "tmpfs", 0, "size=16m"), 0) << std::strerror(errno);
    ASSERT_EQ(mkdir((whole.path + "/one").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((whole.path + "/two").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((whole.path + "/two/old").c_str(), 0755), 0);
    ASSERT_EQ(mount((whole.path + "/one").c_str(), first.path.c_str(), nullptr, MS_BIND, nullptr), 0);
    DeviceSession session;
    ASSERT_TRUE(session.Start(error)) << error;
    session.Watch(first.path);
    session.Watch(second.path);
    // The second part is mounted, and the whole unmounted, while the clone exists.
    ASSERT_EQ(mount((whole.path + "/two").c_str(), second.path.c_str(), nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(umount2(whole.path.c_str(), 0), 0) << "the backend keeps the filesystem busy: " << std::strerror(errno);
    char buffer[4096];
    ASSERT_GE(session.clone.Read(buffer, sizeof buffer), 0);

    ASSERT_GT(RunInChild([&] { return WriteFile(first.path + "/a", ""); }), 0);
    ASSERT_GT(RunInChild([&] { return mkdir((second.path + "/d").c_str(), 0755) == 0; }), 0);
    ASSERT_GT(RunInChild([&] { return WriteFile(second.path + "/d/b", "") && WriteFile(second.path + "/old/c", ""); }),
              0);
    auto ours = [&](const std::vector<Record>& got) {
        std::vector<std::string> lines;
        for (const Record& record : got)
            if (DeviceSession::Touches(record, first.path) || DeviceSession::Touches(record, second.path))
                lines.push_back(Render(record, ""));
        return lines;
    };
    std::vector<Record> records = session.CollectUntil(
        "", [&](const std::vector<Record>& got) { return ours(got).size() >= 4; }, error);
    std::string one = first.path.substr(1), two = second.path.substr(1);
    EXPECT_TRUE(OwnLinesInOrder(ours(records),
                                {"0 " + one + "/a", "7 " + two + "/d/", "0 " + two + "/d/b", "0 " + two + "/old/c"},
                                HasLoss(records)));
    umount2(first.path.c_str(), MNT_DETACH);
    umount2(second.path.c_str(), MNT_DETACH);
}

// Only what a watch needs is marked: nothing while nothing is watched, the
// filesystem of a watched directory while it is, and not the others.
TEST(FanotifyDevice, MarksFollowTheWatches) {
    if (geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
    std::string error;
    ASSERT_TRUE(EnterPrivateMountNamespace(error)) << error;
    PrivateTmpfs watched, other;
    ASSERT_FALSE(watched.path.empty() || other.path.empty());
    ASSERT_EQ(mkdir((watched.path + "/w").c_str(), 0755), 0);
    DeviceSession session;
    ASSERT_TRUE(session.Start(error)) << error;
    EXPECT_FALSE(ThisProcessMarks(watched.path));
    EXPECT_FALSE(ThisProcessMarks("/"));
    session.Watch(watched.path + "/w");
    session.Watch(watched.path + "/w", false);
    EXPECT_TRUE(ThisProcessMarks(watched.path));
    EXPECT_FALSE(ThisProcessMarks(other.path));
    EXPECT_FALSE(ThisProcessMarks("/"));
    // A watch of a directory that does not exist yet marks where it would be.
    session.Watch(other.path + "/later/deeper", false);
    EXPECT_TRUE(ThisProcessMarks(other.path));
    session.clone.RemoveWatchedDirectory(other.path + "/later/deeper", false);
    EXPECT_FALSE(ThisProcessMarks(other.path));
    session.clone.RemoveWatchedDirectory(watched.path + "/w", true);
    EXPECT_TRUE(ThisProcessMarks(watched.path)) << "one of two watches of it is left";
    session.clone.RemoveWatchedDirectory(watched.path + "/w", false);
    EXPECT_FALSE(ThisProcessMarks(watched.path));
}

// The grabber does not read while it sleeps; a filesystem mounted meanwhile
// must be marked all the same, or its changes would be lost without a trace.
TEST(FanotifyDevice, AFilesystemMountedWhileNobodyReadsIsMarkedAtOnce) {
    if (geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
    std::string error;
    ASSERT_TRUE(EnterPrivateMountNamespace(error)) << error;
    DeviceSession session;
    ASSERT_TRUE(session.Start(error)) << error;
    TempDir watched;
    session.Watch(watched.path);
    PrivateTmpfs tmpfs(watched.path);
    ASSERT_FALSE(tmpfs.path.empty());
    ASSERT_TRUE(WaitForMark(tmpfs.path)) << "no mark on the new filesystem without a read";
    ASSERT_GT(RunInChild([&] { return WriteFile(tmpfs.path + "/while asleep", ""); }), 0);
    auto records = session.CollectUntil(
        tmpfs.path, [&](const std::vector<Record>& got) { return !RenderAll(got, tmpfs.path).empty(); }, error);
    EXPECT_TRUE(OwnLinesInOrder(RenderAll(records, tmpfs.path), {"0 while asleep"}, HasLoss(records)));
}

class FanotifyDeviceOnRoot : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
        std::string error;
        ASSERT_TRUE(session.Start(error)) << error;
        ASSERT_FALSE(dir.path.empty());
        session.Watch(dir.path);
    }
    DeviceSession session;
    TempDir dir;
};

TEST_F(FanotifyDeviceOnRoot, ChangesOfTheReadingProcessAreLeftOut) {
    std::vector<Record> records;
    for (int attempt = 0; attempt < kAttempts && (attempt == 0 || HasLoss(records)); ++attempt) {
        std::string name = std::to_string(attempt);
        ASSERT_TRUE(WriteFile(dir.path + "/own" + name, "x"));
        ASSERT_GT(RunInChild([&] { return WriteFile(dir.path + "/other" + name, ""); }), 0);
        std::string error;
        records = session.CollectUntil(
            dir.path, [&](const std::vector<Record>& got) { return !RenderAll(got, dir.path).empty(); }, error);
        EXPECT_TRUE(OwnLinesInOrder(RenderAll(records, dir.path), {"0 other" + name}, HasLoss(records)));
    }
}

TEST(FanotifyDevice, ReadBeforeACloneFails) {
    char buffer[64];
    KivFileEvent::EventDeviceClone unopened;
    errno = 0;
    EXPECT_EQ(unopened.Descriptor(), -1);
    EXPECT_EQ(unopened.Read(buffer, sizeof buffer), -1);
    EXPECT_EQ(errno, EBADF);
}

// Cases that flood the queue, or need it quiet, run on a tmpfs that only
// this process's namespace can see.
class FanotifyDeviceOnPrivateTmpfs : public OnFilesystem {};

TEST_P(FanotifyDeviceOnPrivateTmpfs, ReadsHandOutWholeRecordsAndKeepTheRestForLater) {
    std::vector<std::string> names = {"first", "second", "third", "fourth"};
    ASSERT_GT(RunInChild([&] {
                  for (const std::string& name : names)
                      if (!WriteFile(root->path + "/" + name, "")) return false;
                  return true;
              }),
              0);
    // One of these records takes 75 bytes plus its path; two never fit in this.
    size_t size = 75 + root->path.size() + 8 + 70;
    std::vector<char> small(size), large(1 << 20);
    std::vector<std::string> got;
    std::string error;
    bool sawTooSmall = false, lost = false, idle = false;
    size_t readSince = 0;
    auto take = [&](const std::vector<char>& buffer, ssize_t length) {
        ASSERT_LE(static_cast<size_t>(length), buffer.size());
        std::vector<Record> records;
        ASSERT_TRUE(ReadRecords(buffer.data(), static_cast<size_t>(length), records, error)) << error;
        readSince += records.size();
        for (const Record& record : records) {
            if (record.type == 999) lost = true;
            if (DeviceSession::Touches(record, root->path)) got.push_back(Render(record, root->path));
        }
    };
    // After a loss, what is left of the test's records was queued before the first read.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got.size() < names.size() && std::chrono::steady_clock::now() < deadline &&
           !(lost && (idle || readSince > KernelQueueLimit()))) {
        pollfd entry{session.fd, POLLIN, 0};
        idle = poll(&entry, 1, 50) != 1;
        if (idle) continue;
        // A buffer too small for the next record is refused, and the record
        // is still there for the next read; while records wait, the clone
        // stays readable.
        char tiny[8];
        errno = 0;
        ssize_t length = session.clone.Read(tiny, sizeof tiny);
        if (length == -1) {
            EXPECT_EQ(errno, EINVAL);
            sawTooSmall = true;
        } else {
            EXPECT_EQ(length, 0) << "no record fits in 8 bytes";
        }
        length = session.clone.Read(small.data(), small.size());
        if (length == -1) {
            // A record of somebody else's, with a longer path.
            ASSERT_EQ(errno, EINVAL);
            length = session.clone.Read(large.data(), large.size());
            ASSERT_GE(length, 0) << std::strerror(errno);
            take(large, length);
        } else {
            take(small, length);
        }
    }
    EXPECT_TRUE(OwnLinesInOrder(got, {"0 first", "0 second", "0 third", "0 fourth"}, lost));
    EXPECT_TRUE(sawTooSmall);
    // Nothing left to give reads as 0, never as -1. Other processes' records
    // may keep the queue from running dry, but none of the test's comes again.
    std::vector<char> buffer(65536);
    ssize_t result = 1;
    got.clear();
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (result > 0 && std::chrono::steady_clock::now() < deadline) {
        result = session.clone.Read(buffer.data(), buffer.size());
        if (result > 0) take(buffer, result);
    }
    EXPECT_GE(result, 0) << std::strerror(errno);
    EXPECT_EQ(got, std::vector<std::string>());
}

TEST_P(FanotifyDeviceOnPrivateTmpfs, QueueOverflowReadsAsOneDroppedRecordAndPathsStayRight) {
    // Asleep: nothing is read while the burst overflows the kernel's queue.
    ASSERT_GT(RunInChild([&] {
                  for (int i = 0; i < 20000; ++i)
                      if (!WriteFile(root->path + "/burst" + std::to_string(i), "")) return false;
                  return true;
              }),
              0);
    std::string later = root->path + "/after/inner";
    std::vector<Record> records;
    std::string error;
    for (int turn = 0; turn < 100; ++turn) ASSERT_TRUE(session.ReadOnce(records, error, 10)) << error;
    size_t dropped = 0;
    for (const Record& record : records) {
        if (record.type != 999) continue;
        ++dropped;
        EXPECT_EQ(record.pid, 0);
        EXPECT_EQ(record.argumentCount, 0u);
    }
    // Other processes may overflow the queue too.
    EXPECT_GE(dropped, 1u);
    // Directories are learned afresh after the loss.
    ASSERT_GT(RunInChild([&] { return mkdir((root->path + "/after").c_str(), 0755) == 0; }), 0);
    ASSERT_GT(RunInChild([&] { return mkdir(later.c_str(), 0755) == 0 && WriteFile(later + "/f", ""); }), 0);
    auto afterOnly = [&](const std::vector<Record>& got) {
        std::vector<std::string> lines;
        for (const std::string& line : RenderAll(got, root->path))
            if (line.find(" after") == line.find(' ')) lines.push_back(line);
        return lines;
    };
    auto after = session.CollectUntil(
        root->path, [&](const std::vector<Record>& got) { return afterOnly(got).size() >= 3; }, error);
    EXPECT_TRUE(OwnLinesInOrder(afterOnly(after), {"7 after/", "7 after/inner/", "0 after/inner/f"}, HasLoss(after)));
}

TEST_P(FanotifyDeviceOnPrivateTmpfs, PathsTooLongForARecordReadAsDropped) {
    const std::string component(250, 'n');
    const int levels = 270;  // well past the 65534 bytes a record's path can hold
    ASSERT_GT(RunInChild([&] {
                  int fd = open(root->path.c_str(), O_RDONLY | O_DIRECTORY);
                  for (int level = 0; level < levels; ++level) {
                      if (mkdirat(fd, component.c_str(), 0755) != 0) return false;
                      int next = openat(fd, component.c_str(), O_RDONLY | O_DIRECTORY);
                      close(fd);
                      if (next < 0) return false;
                      fd = next;
                  }
                  close(fd);
                  return true;
              }),
              0);
    size_t fitting = 0;
    for (int level = 1; level <= levels; ++level)
        if (root->path.size() + static_cast<size_t>(level) * (component.size() + 1) <= 65534) fitting = level;
    ASSERT_LT(fitting, static_cast<size_t>(levels));
    std::string error;
    auto records = session.CollectUntil(
        root->path,
        [&](const std::vector<Record>& got) {
            return RenderAll(got, root->path).size() >= fitting && !got.empty() && got.back().type == 999;
        },
        error);
    size_t created = 0, droppedAfter = 0;
    bool overflowed = false;  // a loss of other processes' making, before the paths grew too long
    for (const Record& record : records) {
        if (record.type == 7) {
            ++created;
            EXPECT_EQ(droppedAfter, 0u) << "a record after the first path that was too long";
        }
        if (record.type == 999 && created == fitting) ++droppedAfter;
        if (record.type == 999 && created < fitting) overflowed = true;
    }
    EXPECT_LE(created, fitting);
    if (!overflowed) {
        EXPECT_EQ(created, fitting);
        EXPECT_GE(droppedAfter, 1u);
    }
}

// A directory that nobody saw being made, on a filesystem that is then
// detached from every path: its events can never be placed. The loss is said
// (the unmount inside the watch reads as one, and held events read as dropped
// after the time bound), no record claims a path for them, and what came
// after them follows in order.
TEST_P(FanotifyDeviceOnPrivateTmpfs, EventsThatCanNeverBePlacedReadAsDroppedAfterTheBound) {
    std::string unseen = root->path + "/unseen";
    ASSERT_EQ(mkdir(unseen.c_str(), 0755), 0);
    TempDir later;  // on the root filesystem, which stays mounted
    session.Watch(later.path);
    int toChild[2], fromChild[2];
    ASSERT_EQ(pipe2(toChild, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(fromChild, O_CLOEXEC), 0);
    KivCore::UniqueFd toChildRead(toChild[0]), toChildWrite(toChild[1]);
    KivCore::UniqueFd fromChildRead(fromChild[0]), fromChildWrite(fromChild[1]);
    pid_t child = fork();
    if (child == 0) {
        // Holds the filesystem alive from inside the directory, and makes a
        // file there once the filesystem has no path any more.
        char go = 0;
        bool ok = chdir(unseen.c_str()) == 0 && write(fromChild[1], "r", 1) == 1 && read(toChild[0], &go, 1) == 1 &&
                  WriteFile("orphan", "");
        _exit(ok ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    // Whatever happens to this test, the child's read ends when these go.
    toChildRead.reset();
    fromChildWrite.reset();
    char ready = 0;
    pollfd readable{fromChildRead.get(), POLLIN, 0};
    ASSERT_EQ(poll(&readable, 1, 10000), 1) << "the child never said it was ready";
    ASSERT_EQ(read(fromChildRead.get(), &ready, 1), 1) << "the child could not enter the directory";
    std::string mountPoint = filesystem->path;
    ASSERT_EQ(umount2(mountPoint.c_str(), MNT_DETACH), 0);
    filesystem->Detached();
    // The read that notices the mount table; its records count too, as the
    // unmount inside the watch may already read as a loss there.
    std::vector<Record> noticed;
    std::string error;
    ASSERT_TRUE(session.ReadOnce(noticed, error, 200)) << error;
    ASSERT_EQ(write(toChildWrite.get(), "g", 1), 1);
    toChildWrite.reset();
    KivTest::ChildEnd end = KivTest::WaitOrKill(child, std::chrono::seconds(10));
    ASSERT_FALSE(end.killed) << "the child did not make its file within 10 s";
    ASSERT_TRUE(end.reaped && WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0);
    ASSERT_GT(RunInChild([&] { return WriteFile(later.path + "/after", ""); }), 0);
    // Everything is kept here, so that a record of the orphan would show wherever it claimed to be.
    std::string afterPath = later.path + "/after";
    auto collected = session.CollectUntil(
        "",
        [&](const std::vector<Record>& got) {
            for (const Record& record : got)
                if (!record.files.empty() && record.files[0].path == afterPath) return true;
            return false;
        },
        error, 15000);
    collected.insert(collected.begin(), noticed.begin(), noticed.end());
    std::vector<std::string> lines;
    for (const Record& record : collected) {
        for (const FileArgs& file : record.files) EXPECT_EQ(file.path.find("orphan"), std::string::npos);
        if (record.type == 999 || DeviceSession::Touches(record, later.path))
            lines.push_back(Render(record, later.path));
    }
    // Dropped records from elsewhere may come too, and may take the file
    // made afterwards with them; one for the unmount or the orphan comes
    // before it. (Once its filesystem is unmarked, the orphan is not even
    // queued: it lies in no watched tree any more.)
    auto after = std::find(lines.begin(), lines.end(), "0 after");
    EXPECT_NE(std::find(lines.begin(), after, "999"), after)
        << "no dropped record before the file made afterwards:" << KivTest::JoinLines(lines);
    EXPECT_LE(std::count(lines.begin(), lines.end(), "0 after"), 1);
}

// As the grabber asks: the kernel keeps all that waits, whichever kind of
// mark hears the filesystem, and QueuedBytes tells how much, so that the
// grabber's own bound on it can apply.
TEST_P(FanotifyDeviceOnPrivateTmpfs, AnUnlimitedQueueKeepsABurstPastTheKernelsBoundWhileNothingReads) {
    for (const char* marks : {"filesystem", "directories"}) {
        SCOPED_TRACE(marks);
        setenv("KIVFILEEVENT_MARKS", marks, 1);
        DeviceSession unlimited;
        std::string error;
        ASSERT_TRUE(unlimited.Start(error, true)) << error;
        unsetenv("KIVFILEEVENT_MARKS");
        TempDir dir(root->path);
        ASSERT_FALSE(dir.path.empty());
        unlimited.Watch(dir.path);
        const size_t count = KernelQueueLimit() + 4000;
        ASSERT_GT(RunInChild([&] {
                      for (size_t i = 0; i < count; ++i)
                          if (!WriteFile(dir.path + "/b" + std::to_string(i), "")) return false;
                      return true;
                  }),
                  0);
        // Nothing has been read: all of it waits in the kernel, past its usual bound.
        EXPECT_GT(unlimited.clone.QueuedBytes(), KernelQueueLimit() * FAN_EVENT_METADATA_LEN);
        auto records = unlimited.CollectUntil(
            dir.path, [&](const std::vector<Record>& got) { return got.size() >= count; }, error, 60000);
        EXPECT_EQ(error, "");
        EXPECT_FALSE(HasLoss(records));
        std::set<std::string> created;
        for (const std::string& line : RenderAll(records, dir.path))
            if (line.compare(0, 3, "0 b") == 0) created.insert(line);
        EXPECT_EQ(created.size(), count);
        EXPECT_EQ(unlimited.clone.QueuedBytes(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Noisy, FanotifyDeviceOnPrivateTmpfs, ::testing::Values(FilesystemKind::Tmpfs),
                         NameOfFilesystemKind());

}  // namespace
}  // namespace KivFileEventTest
