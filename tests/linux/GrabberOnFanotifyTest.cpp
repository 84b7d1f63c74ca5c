// The real grabber on this backend, under a test parent: watches on
// temporary directories, real file activity made by child processes, and the
// messages that come back.
#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "FanotifyMarks.h"
#include "FilesystemKinds.h"
#include "OwnChanges.h"
#include "PrivateFilesystems.h"
#include "RunInChild.h"
#include "ScratchFiles.h"
#include "FSGrabMsg.h"
#include "GrabberClient.h"
#include "GrabberOutput.h"
#include "UserSwitch.h"

namespace KivFileEventTest {
namespace {

using KivTest::EnterPrivateMountNamespace;
using KivTest::OwnLinesAsSet;
using KivTest::OwnLinesInOrder;
using KivTest::RemoveTree;
using KivTest::RunInChild;
using KivTest::TempDir;
using KivTest::WriteFile;

using KivFileEvent::GrabberClient;
using KivFileEvent::MessageWait;

using KivTest::FilesystemKind;
using KivTest::NameOfFilesystemKind;

std::string EventName(int event) {
    static const std::map<int, std::string> names = {
        {KivFileEvent::FileCreated, "FileCreated"}, {KivFileEvent::FileDeleted, "FileDeleted"},
        {KivFileEvent::FileRenamed, "FileRenamed"}, {KivFileEvent::FileModified, "FileModified"},
        {KivFileEvent::DirCreated, "DirCreated"},   {KivFileEvent::DirDeleted, "DirDeleted"},
        {KivFileEvent::DirRenamed, "DirRenamed"},   {KivFileEvent::EventsDropped, "EventsDropped"}};
    auto found = names.find(event);
    return found == names.end() ? "event " + std::to_string(event) : found->second;
}

constexpr uint64_t kRecursiveCookie = 0x5EC0;
constexpr uint64_t kFlatCookie = 0xF1A7;

std::wstring Widen(const std::string& ascii) {
    return std::wstring(ascii.begin(), ascii.end());
}

// A grabber started asleep, with a recursive watch on <root>/rec and a
// non-recursive one on <root>/flat, then woken.
class GrabberOnFilesystem : public ::testing::TestWithParam<FilesystemKind> {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root: the grabber's fanotify marks need CAP_SYS_ADMIN";
        std::string error;
        // The grabber inherits the namespace, and with it the filesystem.
        if (KivTest::IsPrivate(GetParam())) {
            ASSERT_TRUE(EnterPrivateMountNamespace(error)) << error;
        }
        filesystem = std::make_unique<KivTest::TestFilesystem>(GetParam());
        // An image that cannot be made says why; a tmpfs always mounts.
        if (filesystem->path.empty() && GetParam() == FilesystemKind::Ext4) GTEST_SKIP() << filesystem->error;
        ASSERT_FALSE(filesystem->path.empty()) << filesystem->error;
        root = std::make_unique<TempDir>(filesystem->path);
        ASSERT_FALSE(root->path.empty());
        for (const char* dir : {"rec", "flat", "outside"}) ASSERT_EQ(mkdir((root->path + "/" + dir).c_str(), 0755), 0);
        BeforeStart();
        ASSERT_TRUE(client.Start(REAL_GRABBER, Options())) << std::strerror(errno);
        KivFileEvent::PathDescriptor recursive, flat;
        recursive.path = Widen(root->path + "/rec");
        recursive.recursive = true;
        recursive.cookie = kRecursiveCookie;
        flat.path = Widen(root->path + "/flat");
        flat.cookie = kFlatCookie;
        ASSERT_TRUE(client.AddWatch(recursive));
        ASSERT_TRUE(client.AddWatch(flat));
        ASSERT_TRUE(client.Wake());
        ASSERT_TRUE(KivTest::WaitForOutputLine(client, "- received msg -- endsleep"));
        std::vector<std::string> ignored;
        ASSERT_TRUE(Barrier(ignored)) << "the grabber reports nothing";
    }

    // The client's destructor tells the grabber to quit and kills it if it
    // does not, so a failing test never hangs on it.

    virtual void BeforeStart() {}
    virtual KivFileEvent::GrabberOptions Options() { return {}; }

    // "FileCreated rec/a", "FileRenamed rec/a rec/b": paths relative to the
    // root; the cookie of every file event is checked against its watch.
    std::string Render(const FSGrabMsg& msg) {
        std::string text = EventName(msg.event);
        for (const std::string* path : {&msg.path, &msg.newPath}) {
            if (path->empty()) continue;
            text += " " + (path->compare(0, root->path.size() + 1, root->path + "/") == 0
                               ? path->substr(root->path.size() + 1)
                               : *path);
        }
        if (msg.type != MsgType::FileEvent) text += " (type " + std::to_string(static_cast<int>(msg.type)) + ")";
        if (msg.event == KivFileEvent::EventsDropped) {
            EXPECT_EQ(msg.descriptor.cookie, 0xFFFu);
        } else {
            const std::string& reported = msg.newPath.empty() ? msg.path : msg.newPath;
            bool underRecursive = reported == root->path + "/rec" ||
                                  reported.compare(0, root->path.size() + 5, root->path + "/rec/") == 0;
            EXPECT_EQ(msg.descriptor.cookie, underRecursive ? kRecursiveCookie : kFlatCookie) << text;
        }
        return text;
    }

    // Makes a file in the recursive watch and reads messages until its
    // creation comes; `got` receives the messages before it, in order. Other
    // processes' traffic may overflow the queue and take the barrier with it,
    // so each loss is followed by another barrier, and any of them ends the
    // wait. Barriers never show in `got`.
    bool Barrier(std::vector<std::string>& got, int timeoutMs = 15000) {
        std::set<std::string> ours;
        auto make = [&] {
            std::string name = kBarrier + std::to_string(barriers_++);
            ours.insert("FileCreated " + name);
            return RunInChild([&] { return WriteFile(root->path + "/" + name, ""); }) > 0;
        };
        if (!make()) return false;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            std::string text;
            if (!NextMessage(text)) return false;
            if (ours.count(text)) return true;
            if (text.compare(0, std::strlen("FileCreated ") + kBarrier.size(), "FileCreated " + kBarrier) == 0)
                continue;  // one made by an earlier wait, after a loss that spared it
            if (!text.empty()) got.push_back(text);
            if (text == "EventsDropped" && !make()) return false;
        }
        ADD_FAILURE() << "no barrier came within " << timeoutMs << " ms";
        return false;
    }

    // Reads messages until one renders as `wanted`; `got` receives those before it.
    bool ReadUntil(const std::string& wanted, std::vector<std::string>& got, int timeoutMs) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            std::string text;
            if (!NextMessage(text)) return false;
            if (text == wanted) return true;
            if (!text.empty()) got.push_back(text);
        }
        ADD_FAILURE() << "no \"" << wanted << "\" came within " << timeoutMs << " ms";
        return false;
    }

    // The next message, rendered, or "" when none came for a while; false
    // when the channel failed.
    bool NextMessage(std::string& text) {
        FSGrabMsg msg;
        MessageWait result = client.WaitForMessage(msg, 200);
        text.clear();
        if (result == MessageWait::TimedOut) return true;
        if (result != MessageWait::Message) return false;
        text = Render(msg);
        return true;
    }

    static bool Lost(const std::vector<std::string>& lines) {
        return std::find(lines.begin(), lines.end(), "EventsDropped") != lines.end();
    }

    static std::vector<std::string> WithoutDropped(const std::vector<std::string>& lines) {
        std::vector<std::string> kept;
        for (const std::string& line : lines)
            if (line != "EventsDropped") kept.push_back(line);
        return kept;
    }

    GrabberClient client;
    std::unique_ptr<KivTest::TestFilesystem> filesystem;
    std::unique_ptr<TempDir> root;
    const std::string kBarrier = "rec/barrier";
    int barriers_ = 0;
};

using Step = std::function<bool(const std::string& root)>;

void ClearDirectory(const std::string& path) {
    DIR* dir = opendir(path.c_str());
    if (!dir) return;
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.push_back(entry->d_name);
    closedir(dir);
    for (const std::string& name : names) RemoveTree(path + "/" + name);
}

Step Touch(const std::string& name) {
    return [name](const std::string& root) { return WriteFile(root + "/" + name, ""); };
}
Step Append(const std::string& name) {
    return [name](const std::string& root) { return WriteFile(root + "/" + name, "more\n", O_WRONLY | O_APPEND); };
}
Step MakeDir(const std::string& name) {
    return [name](const std::string& root) { return mkdir((root + "/" + name).c_str(), 0755) == 0; };
}
Step RemoveDir(const std::string& name) {
    return [name](const std::string& root) { return rmdir((root + "/" + name).c_str()) == 0; };
}
Step Unlink(const std::string& name) {
    return [name](const std::string& root) { return unlink((root + "/" + name).c_str()) == 0; };
}
Step Rename(const std::string& from, const std::string& to) {
    return [from, to](const std::string& root) {
        return rename((root + "/" + from).c_str(), (root + "/" + to).c_str()) == 0;
    };
}

struct GrabberCase {
    const char* name;
    std::vector<Step> steps;  // each in a child of its own
    std::vector<std::string> expected;
};

std::vector<GrabberCase> GrabberCases() {
    return {
        {"create, write, delete",
         {Touch("rec/a"), Append("rec/a"), Unlink("rec/a")},
         {"FileCreated rec/a", "FileModified rec/a", "FileDeleted rec/a"}},
        {"mkdir, rmdir", {MakeDir("rec/d"), RemoveDir("rec/d")}, {"DirCreated rec/d", "DirDeleted rec/d"}},
        {"rename within the watch",
         {Touch("rec/b"), Rename("rec/b", "rec/c"), MakeDir("rec/e"), Rename("rec/e", "rec/f")},
         {"FileCreated rec/b", "FileRenamed rec/b rec/c", "DirCreated rec/e", "DirRenamed rec/e rec/f"}},
        {"rename out of and into the watch",
         {Touch("rec/out"), Rename("rec/out", "outside/out"), Touch("outside/in"), Rename("outside/in", "rec/in"),
          MakeDir("outside/dir"), Rename("outside/dir", "rec/dir"), Rename("rec/dir", "outside/dir2")},
         {"FileCreated rec/out", "FileDeleted rec/out", "FileCreated rec/in", "DirCreated rec/dir",
          "DirDeleted rec/dir"}},
        // Each watch's reader hears of its own side: the one a removal, the other a creation.
        {"rename between the two watches",
         {Touch("flat/x"), Rename("flat/x", "rec/x")},
         {"FileCreated flat/x", "FileDeleted flat/x", "FileCreated rec/x"}},
        {"nested directories under the recursive watch",
         {MakeDir("rec/n"), MakeDir("rec/n/m"), Touch("rec/n/m/z"), Append("rec/n/m/z")},
         {"DirCreated rec/n", "DirCreated rec/n/m", "FileCreated rec/n/m/z", "FileModified rec/n/m/z"}},
        {"the non-recursive watch sees its direct children only",
         {Touch("flat/a"), MakeDir("flat/sub"), Touch("flat/sub/deeper"), Unlink("flat/sub/deeper"), Unlink("flat/a")},
         {"FileCreated flat/a", "DirCreated flat/sub", "FileDeleted flat/a"}},
        {"hidden names are left out, what is inside them is not",
         {Touch("rec/.hidden"), MakeDir("rec/.h"), Touch("rec/.h/visible"), Append("rec/.hidden")},
         {"FileCreated rec/.h/visible"}},
        {"names with spaces, newlines and non-ASCII bytes",
         {Touch("rec/with space"), Touch("rec/line\nbreak"), Touch("rec/caf\xc3\xa9"), Touch("rec/raw\xff\xfe")},
         {"FileCreated rec/with space", "FileCreated rec/line\nbreak", "FileCreated rec/caf\xc3\xa9",
          "FileCreated rec/raw\xff\xfe"}},
        {"nothing outside the watches", {Touch("outside/a"), MakeDir("outside/b"), Touch("outside/b/c")}, {}},
    };
}

// A case whose messages were lost to other processes' traffic is tried
// again, so that a busy machine still checks whole streams.
constexpr int kAttempts = 3;

TEST_P(GrabberOnFilesystem, EachChangeReachesTheParentAsItsMessage) {
    for (const GrabberCase& change : GrabberCases()) {
        SCOPED_TRACE(change.name);
        std::vector<std::string> got;
        for (int attempt = 0; attempt < kAttempts && (attempt == 0 || Lost(got)); ++attempt) {
            got.clear();
            for (const Step& step : change.steps) ASSERT_GT(RunInChild([&] { return step(root->path); }), 0);
            ASSERT_TRUE(Barrier(got));
            // Leave the next case a clean slate of names.
            ASSERT_GT(RunInChild([&] {
                          for (const char* dir : {"/rec", "/flat", "/outside"}) ClearDirectory(root->path + dir);
                          return true;
                      }),
                      0);
            std::vector<std::string> cleanup;
            ASSERT_TRUE(Barrier(cleanup));
        }
        EXPECT_TRUE(OwnLinesInOrder(WithoutDropped(got), change.expected, Lost(got)));
    }
}

// A deep tree that existed before the grabber started, removed with rm -rf.
class GrabberWithOldTree : public GrabberOnFilesystem {
protected:
    void BeforeStart() override {
        std::string dir = root->path + "/rec/old";
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        for (int depth = 0; depth < 15; ++depth) {
            for (int file = 0; file < 2; ++file) {
                std::string path = dir + "/file " + std::to_string(file);
                ASSERT_TRUE(WriteFile(path, "x"));
                expected.push_back("FileDeleted " + path.substr(root->path.size() + 1));
            }
            expected.push_back("DirDeleted " + dir.substr(root->path.size() + 1));
            dir += "/level" + std::to_string(depth);
            ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        }
        expected.push_back("DirDeleted " + dir.substr(root->path.size() + 1));
    }
    std::vector<std::string> expected;
};

TEST_P(GrabberWithOldTree, RmRfOfATreeOlderThanTheGrabberReportsEveryEntry) {
    ASSERT_GT(RunInChild([&] { return system(("rm -rf '" + root->path + "/rec/old'").c_str()) == 0; }), 0);
    std::vector<std::string> got;
    ASSERT_TRUE(Barrier(got));
    EXPECT_TRUE(OwnLinesAsSet(WithoutDropped(got), expected, Lost(got)));
}

// The burst runs on a tmpfs that only this test's namespace can see, so that
// other readers of the whole system are not flooded.
// Asleep, the kernel holds the changes for the grabber, up to its bound.
class GrabberOnPrivateTmpfs : public GrabberOnFilesystem {
protected:
    KivFileEvent::GrabberOptions Options() override {
        KivFileEvent::GrabberOptions options;
        options.backlogBytes = 1 << 20;
        return options;
    }
};

TEST_P(GrabberOnPrivateTmpfs, ABurstThatOverflowsTheQueueWhileAsleepReadsAsEventsDropped) {
    ASSERT_TRUE(client.Sleep());
    ASSERT_TRUE(KivTest::WaitForOutputLine(client, "- received msg -- startsleep"));
    // More changes than a mebibyte of the kernel's records holds.
    ASSERT_GT(RunInChild([&] {
                  for (int i = 0; i < 20000; ++i)
                      if (!WriteFile(root->path + "/outside/burst" + std::to_string(i), "")) return false;
                  return true;
              }),
              0);
    ASSERT_TRUE(client.Wake());
    std::vector<std::string> got;
    // Until the grabber has read up to the loss the queue is still full, and a
    // barrier's own change would be lost with the rest.
    ASSERT_TRUE(ReadUntil("EventsDropped", got, 30000));
    got.push_back("EventsDropped");
    ASSERT_TRUE(Barrier(got));
    // Other processes may overflow the queue too.
    EXPECT_GE(std::count(got.begin(), got.end(), "EventsDropped"), 1) << got.size() << " messages";
    // After the loss, paths are learned afresh.
    ASSERT_GT(RunInChild([&] { return mkdir((root->path + "/rec/later").c_str(), 0755) == 0; }), 0);
    ASSERT_GT(RunInChild([&] { return WriteFile(root->path + "/rec/later/f", ""); }), 0);
    got.clear();
    ASSERT_TRUE(Barrier(got));
    EXPECT_TRUE(OwnLinesInOrder(WithoutDropped(got), {"DirCreated rec/later", "FileCreated rec/later/f"}, Lost(got)));
}

// Directories older than the grabber, changed while it is stopped: every
// event is read long after its change, and still carries the paths of its
// time, whatever the names say.
class GrabberBehind : public GrabberOnFilesystem {
protected:
    void BeforeStart() override {
        for (const char* dir : {"rec/A", "rec/P", "rec/P/E", "rec/Q", "rec/d (deleted)"})
            ASSERT_EQ(mkdir((root->path + "/" + dir).c_str(), 0755), 0) << dir;
    }
};

TEST_P(GrabberBehind, ChangesWhileTheGrabberIsStoppedReadWithThePathsOfTheirTime) {
    ASSERT_EQ(kill(client.Pid(), SIGSTOP), 0);
    bool made = RunInChild([&] {
                    std::string rec = root->path + "/rec";
                    return WriteFile(rec + "/A/f", "") && rename((rec + "/A").c_str(), (rec + "/B").c_str()) == 0 &&
                           rename((rec + "/P/E").c_str(), (rec + "/Q/d0").c_str()) == 0 &&
                           rename((rec + "/P").c_str(), (rec + "/Q/d0/x").c_str()) == 0 &&
                           WriteFile(rec + "/d (deleted)/f", "") && WriteFile(rec + "/Q/d0/x/g", "");
                }) > 0;
    ASSERT_EQ(kill(client.Pid(), SIGCONT), 0);
    ASSERT_TRUE(made);
    std::vector<std::string> got;
    ASSERT_TRUE(Barrier(got));
    EXPECT_TRUE(
        OwnLinesInOrder(WithoutDropped(got),
                        {"FileCreated rec/A/f", "DirRenamed rec/A rec/B", "DirRenamed rec/P/E rec/Q/d0",
                         "DirRenamed rec/P rec/Q/d0/x", "FileCreated rec/d (deleted)/f", "FileCreated rec/Q/d0/x/g"},
                        Lost(got)));
}

INSTANTIATE_TEST_SUITE_P(Filesystems, GrabberBehind, ::testing::Values(FilesystemKind::Tmpfs, FilesystemKind::Ext4),
                         NameOfFilesystemKind());

// A grabber that has opened its device keeps only what it still uses, in
// every thread: it runs as its own account (nobody where there is none),
// with no groups, the two capabilities, no
// way to gain more and a system call filter. It shows that it needs no
// more: a tree of another user that it cannot enter as nobody is learned,
// and a filesystem mounted afterwards is marked by the mount watcher thread.
class GrabberPrivileges : public GrabberOnFilesystem {
protected:
    void BeforeStart() override {
        std::string locked = root->path + "/rec/locked";
        ASSERT_EQ(mkdir(locked.c_str(), 0700), 0);
        ASSERT_EQ(mkdir((locked + "/inner").c_str(), 0700), 0);
        for (const std::string& dir : {locked + "/inner", locked}) ASSERT_EQ(chown(dir.c_str(), 4321, 4321), 0);
        NoteAccount();
    }

    // The ids the grabber may hold: nobody's, or those of its account as
    // this machine had it before the start or has it now (the package test
    // of another checkout may install or purge it meanwhile).
    void NoteAccount() {
        if (const passwd* account = getpwnam(KivFileEvent::kGrabberAccount)) {
            allowedUids.insert(IdLine(account->pw_uid));
            allowedGids.insert(IdLine(account->pw_gid));
        }
    }
    static std::string IdLine(unsigned id) {
        const std::string one = std::to_string(id);
        return one + "\t" + one + "\t" + one + "\t" + one;
    }
    std::set<std::string> allowedUids = {IdLine(65534)};
    std::set<std::string> allowedGids = {IdLine(65534)};
};

// The "Name:\tvalue" lines of a /proc status file.
std::map<std::string, std::string> StatusFields(const std::string& path) {
    std::map<std::string, std::string> fields;
    std::ifstream status(path);
    for (std::string line; std::getline(status, line);) {
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        size_t value = line.find_first_not_of(" \t", colon + 1);
        fields[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value);
    }
    return fields;
}

TEST_P(GrabberPrivileges, KeepsOnlyMarkingAndOpeningByHandle) {
    // CAP_DAC_READ_SEARCH (2) and CAP_SYS_ADMIN (21).
    const std::string kept = "0000000000200004";
    const std::string none = "0000000000000000";
    NoteAccount();
    std::string task = "/proc/" + std::to_string(client.Pid()) + "/task";
    DIR* dir = opendir(task.c_str());
    ASSERT_NE(dir, nullptr);
    int threads = 0;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        ++threads;
        SCOPED_TRACE(std::string("thread ") + entry->d_name);
        std::map<std::string, std::string> fields = StatusFields(task + "/" + entry->d_name + "/status");
        EXPECT_EQ(fields["CapEff"], kept);
        EXPECT_EQ(fields["CapPrm"], kept);
        EXPECT_EQ(fields["CapBnd"], kept);
        EXPECT_EQ(fields["CapInh"], none);
        EXPECT_EQ(fields["CapAmb"], none);
        EXPECT_EQ(fields["NoNewPrivs"], "1");
        EXPECT_EQ(allowedUids.count(fields["Uid"]), 1u) << fields["Uid"];
        EXPECT_EQ(allowedGids.count(fields["Gid"]), 1u) << fields["Gid"];
        EXPECT_EQ(fields["Groups"], "");
        EXPECT_EQ(fields["Seccomp"], "2") << "no system call filter";
    }
    closedir(dir);
    EXPECT_GE(threads, 2) << "the mount watcher thread is missing";

    // Nobody, who writes the trees, may share the grabber's uid but not its
    // capabilities, and the uid change left it undumpable: it can neither
    // trace it nor read its memory or environment.
    const pid_t grabber = client.Pid();
    EXPECT_GT(RunInChild([grabber] {
                  if (setgid(65534) != 0 || setuid(65534) != 0) return false;
                  const bool traced = ptrace(PTRACE_SEIZE, grabber, nullptr, nullptr) == 0;
                  const std::string proc = "/proc/" + std::to_string(grabber);
                  const bool read =
                      access((proc + "/mem").c_str(), R_OK) == 0 || access((proc + "/environ").c_str(), R_OK) == 0;
                  return !traced && !read;
              }),
              0)
        << "user nobody could trace the grabber or read its memory";

    ASSERT_GT(RunInChild([&] { return WriteFile(root->path + "/rec/locked/inner/f", ""); }), 0);
    std::vector<std::string> got;
    ASSERT_TRUE(Barrier(got));
    EXPECT_TRUE(OwnLinesInOrder(WithoutDropped(got), {"FileCreated rec/locked/inner/f"}, Lost(got)));

    TempDir point(root->path + "/rec");
    ASSERT_EQ(mount("kivlate", point.path.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
    // Changes before the grabber's thread has marked it are seen by nobody.
    ASSERT_TRUE(KivTest::WaitForMark(point.path, client.Pid()))
        << "the filesystem mounted below the watch is not marked";
    std::string name = point.path.substr(root->path.size() + 1) + "/f";
    ASSERT_GT(RunInChild([&] { return WriteFile(root->path + "/" + name, ""); }), 0);
    got.clear();
    bool came = ReadUntil("FileCreated " + name, got, 15000);
    umount2(point.path.c_str(), MNT_DETACH);
    EXPECT_TRUE(came) << "nothing from a filesystem mounted after the capabilities went";
}

// A uid that no account names and no process of this machine holds now.
uid_t UnusedUid() {
    std::set<uid_t> held;
    if (DIR* proc = opendir("/proc")) {
        while (dirent* entry = readdir(proc)) {
            std::map<std::string, std::string> fields = StatusFields(std::string("/proc/") + entry->d_name + "/status");
            std::istringstream ids(fields["Uid"]);
            for (uid_t id; ids >> id;) held.insert(id);
        }
        closedir(proc);
    }
    for (uid_t uid = 64999; uid > 60000; --uid) {
        if (held.count(uid) == 0 && getpwuid(uid) == nullptr) return uid;
    }
    return 0;
}

// A grabber under a uid of its own (as its package's account gives it) is
// out of reach of nobody, who writes the trees: no signal, not even the
// probe of signal 0, gets through, and the grabber goes on reporting.
// (SIGCONT is left out: the kernel lets any process of the same session
// send it, which harms nothing.)
class GrabberUnderItsOwnUid : public GrabberOnFilesystem {
protected:
    void BeforeStart() override {
        uid = UnusedUid();
        ASSERT_NE(uid, 0u) << "no unused uid";
        const std::string ids = std::to_string(uid) + ":" + std::to_string(uid);
        ASSERT_EQ(setenv("FSEVENTGRABBER_IDENTITY", ids.c_str(), 1), 0);
    }
    void TearDown() override { unsetenv("FSEVENTGRABBER_IDENTITY"); }
    uid_t uid = 0;
};

TEST_P(GrabberUnderItsOwnUid, CannotBeSignalledByNobody) {
    const pid_t grabber = client.Pid();
    std::map<std::string, std::string> fields = StatusFields("/proc/" + std::to_string(grabber) + "/status");
    const std::string one = std::to_string(uid);
    ASSERT_EQ(fields["Uid"], one + "\t" + one + "\t" + one + "\t" + one);

    struct Try {
        const char* name;
        int signal;
    };
    for (const Try& attempt : {Try{"probe", 0}, Try{"SIGSTOP", SIGSTOP}, Try{"SIGKILL", SIGKILL},
                               Try{"SIGTERM", SIGTERM}, Try{"SIGUSR1", SIGUSR1}}) {
        SCOPED_TRACE(attempt.name);
        EXPECT_GT(RunInChild([grabber, attempt] {
                      if (setgid(65534) != 0 || setuid(65534) != 0) return false;
                      return kill(grabber, attempt.signal) != 0 && errno == EPERM;
                  }),
                  0)
            << "user nobody could send " << attempt.name << " to the grabber";
    }
    fields = StatusFields("/proc/" + std::to_string(grabber) + "/status");
    EXPECT_EQ(fields["State"].substr(0, 1) == "T", false) << "stopped: " << fields["State"];
    ASSERT_GT(RunInChild([&] { return WriteFile(root->path + "/rec/after", ""); }), 0);
    std::vector<std::string> got;
    ASSERT_TRUE(Barrier(got));
    EXPECT_TRUE(OwnLinesInOrder(WithoutDropped(got), {"FileCreated rec/after"}, Lost(got)));
}

INSTANTIATE_TEST_SUITE_P(Quiet, GrabberUnderItsOwnUid, ::testing::Values(FilesystemKind::Tmpfs),
                         NameOfFilesystemKind());
INSTANTIATE_TEST_SUITE_P(Filesystems, GrabberOnFilesystem,
                         ::testing::Values(FilesystemKind::RootFilesystem, FilesystemKind::Tmpfs),
                         NameOfFilesystemKind());
INSTANTIATE_TEST_SUITE_P(Quiet, GrabberPrivileges, ::testing::Values(FilesystemKind::Tmpfs), NameOfFilesystemKind());
INSTANTIATE_TEST_SUITE_P(Noisy, GrabberOnPrivateTmpfs, ::testing::Values(FilesystemKind::Tmpfs),
                         NameOfFilesystemKind());
INSTANTIATE_TEST_SUITE_P(Filesystems, GrabberWithOldTree,
                         ::testing::Values(FilesystemKind::RootFilesystem, FilesystemKind::Tmpfs),
                         NameOfFilesystemKind());

}  // namespace
}  // namespace KivFileEventTest
