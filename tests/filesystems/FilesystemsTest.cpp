// Every kind of filesystem either reports the changes made in a watched
// directory or is refused out loud: the real grabber, driven through the
// client, on a fresh filesystem of each kind this kernel has.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "EventLines.h"
#include "FSGrabMsg.h"
#include "FilesystemKinds.h"
#include "GrabberClient.h"
#include "GrabberOutput.h"
#include "NobodysTree.h"
#include "PrivateFilesystems.h"
#include "RunInChild.h"
#include "ScratchFiles.h"
#include "WatchRefusal.h"

namespace {

using KivFileEvent::GrabberClient;
using KivFileEvent::MessageWait;

std::wstring Widen(const std::string& ascii) {
    return std::wstring(ascii.begin(), ascii.end());
}

KivFileEvent::PathDescriptor WatchOf(const std::string& path, uint64_t cookie) {
    KivFileEvent::PathDescriptor watch;
    watch.path = Widen(path);
    watch.recursive = true;
    watch.cookie = cookie;
    return watch;
}

// The messages the grabber sends within `ms`, or until one of kind `until` at `path`.
std::vector<FSGrabMsg> Collect(GrabberClient& client, int ms, int until = -1, const std::string& path = "") {
    std::vector<FSGrabMsg> got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
        FSGrabMsg msg;
        MessageWait result = client.WaitForMessage(msg, 100);
        if (result == MessageWait::TimedOut) continue;
        if (result != MessageWait::Message) break;
        got.push_back(msg);
        if (msg.type == MsgType::FileEvent && msg.event == until && msg.path == path) break;
    }
    return got;
}

class WatchRefusalTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root: the grabber's fanotify marks need CAP_SYS_ADMIN";
        std::string error;
        ASSERT_TRUE(KivTest::EnterPrivateMountNamespace(error)) << error;
        tmpfs = std::make_unique<KivTest::PrivateTmpfs>();
        ASSERT_FALSE(tmpfs->path.empty());
        ASSERT_TRUE(client.Start(REAL_GRABBER)) << std::strerror(errno);
    }

    std::unique_ptr<KivTest::PrivateTmpfs> tmpfs;
    GrabberClient client;
};

// The kernel makes up what procfs and sysfs show: fanotify takes inode marks
// there, and they never hear a thing. Such a watch is refused, as data the
// client reads, while a watch beside it takes and reports.
TEST_F(WatchRefusalTest, KernelStateFilesystemsAreRefusedAndAWatchBesideThemTakes) {
    struct Refused {
        std::string path;
        std::string type;
        std::string mountPoint;
    };
    const std::vector<Refused> refused = {{"/proc/sys", "proc", "/proc"}, {"/sys/kernel", "sysfs", "/sys"}};
    uint64_t cookie = 1;
    std::map<uint64_t, Refused> byCookie;
    for (const Refused& each : refused) {
        byCookie[cookie] = each;
        ASSERT_TRUE(client.AddWatch(WatchOf(each.path, cookie++)));
    }
    const uint64_t tmpfsCookie = cookie;
    ASSERT_TRUE(client.AddWatch(WatchOf(tmpfs->path, tmpfsCookie)));
    ASSERT_TRUE(client.Wake());
    ASSERT_TRUE(KivTest::WaitForOutputLine(client, "- received msg -- endsleep"));
    const std::string file = tmpfs->path + "/after";
    ASSERT_GT(KivTest::RunInChild([&] { return KivTest::WriteFile(file, ""); }), 0);

    std::map<uint64_t, int> refusals;
    bool reported = false;
    for (const FSGrabMsg& msg : Collect(client, 10000, KivFileEvent::FileCreated, file)) {
        if (msg.type == MsgType::FileEvent) {
            EXPECT_FALSE(refusals.size() < refused.size() && !reported) << "a file event came before a refusal";
            reported = reported || (msg.event == KivFileEvent::FileCreated && msg.path == file);
            continue;
        }
        ASSERT_TRUE(KivFileEvent::IsWatchRefusal(msg)) << static_cast<int>(msg.type);
        KivFileEvent::WatchRefusal refusal = KivFileEvent::ReadWatchRefusal(msg);
        ++refusals[refusal.watch.cookie];
        auto expected = byCookie.find(refusal.watch.cookie);
        ASSERT_NE(expected, byCookie.end()) << "refused the watch that takes: " << refusal.reason;
        EXPECT_EQ(refusal.watch.path, Widen(expected->second.path));
        EXPECT_TRUE(refusal.watch.recursive);
        EXPECT_EQ(refusal.filesystemType, expected->second.type);
        EXPECT_NE(refusal.reason.find(expected->second.mountPoint), std::string::npos) << refusal.reason;
    }
    EXPECT_TRUE(reported) << "the tmpfs watch reported nothing";
    EXPECT_EQ(refusals, (std::map<uint64_t, int>{{1, 1}, {2, 1}}));
}

using KivTest::FilesystemKind;

// One step of the scenario: what is done, with paths below the filesystem's
// top, and the event lines (as ResyncTest::Line writes them) it must bring.
struct Step {
    std::string what;
    std::function<bool(const std::string&)> act;
    std::vector<std::string> expected;
};

bool MakeDir(const std::string& path) {
    return mkdir(path.c_str(), 0755) == 0;
}
bool Append(const std::string& path, const std::string& text) {
    return KivTest::WriteFile(path, text, O_WRONLY | O_CREAT | O_APPEND);
}
bool Move(const std::string& from, const std::string& to) {
    return rename(from.c_str(), to.c_str()) == 0;
}

// As a new user would try it: a directory made before the watch, then a
// mkdir, a create, a write, a rename, a directory rename, a delete, and
// changes inside the old directory (a copy-up on an overlay, whose old
// directory lies in the lower layer); then a tree made faster than anyone
// reads, and the old directory moved.
const std::vector<Step>& Scenario() {
    static const std::vector<Step> steps = {
        {"mkdir", [](const std::string& t) { return MakeDir(t + "/new"); }, {"created dir new"}},
        {"create",
         [](const std::string& t) { return KivTest::WriteFile(t + "/new/a.txt", ""); },
         {"created new/a.txt"}},
        {"write", [](const std::string& t) { return Append(t + "/new/a.txt", "text"); }, {"modified new/a.txt"}},
        {"rename",
         [](const std::string& t) { return Move(t + "/new/a.txt", t + "/new/b.txt"); },
         {"renamed new/a.txt -> new/b.txt"}},
        {"directory rename",
         [](const std::string& t) { return Move(t + "/new", t + "/renamed"); },
         {"renamed dir new -> renamed"}},
        {"delete",
         [](const std::string& t) { return unlink((t + "/renamed/b.txt").c_str()) == 0; },
         {"deleted renamed/b.txt"}},
        {"write in the old directory",
         [](const std::string& t) { return Append(t + "/old/keep.txt", "more"); },
         {"modified old/keep.txt"}},
        {"create in the old directory",
         [](const std::string& t) { return KivTest::WriteFile(t + "/old/more", "x"); },
         {"created old/more"}},
        {"a tree made at once",
         [](const std::string& t) {
             return MakeDir(t + "/deep") && MakeDir(t + "/deep/er") && KivTest::WriteFile(t + "/deep/er/f", "x");
         },
         {"created dir deep", "created dir deep/er", "created deep/er/f"}},
        {"write in the tree",
         [](const std::string& t) { return Append(t + "/deep/er/f", "y"); },
         {"modified deep/er/f"}},
        {"the old directory moved",
         [](const std::string& t) { return Move(t + "/old", t + "/older"); },
         {"renamed dir old -> older"}},
        {"create where it went",
         [](const std::string& t) { return KivTest::WriteFile(t + "/older/last", ""); },
         {"created older/last"}},
    };
    return steps;
}

bool FillBefore(const std::string& top) {
    return MakeDir(top + "/old") && KivTest::WriteFile(top + "/old/keep.txt", "v1");
}

// A kind of filesystem, and the kind of mark the grabber is told to use
// (empty: its own choice); or, without root, a tree of uid 65534's own,
// watched and changed by that user.
struct Where {
    FilesystemKind kind;
    std::string marks;
    bool withoutRoot = false;
};

class EveryFilesystem : public ::testing::TestWithParam<Where> {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root: the grabber's fanotify marks need CAP_SYS_ADMIN";
        std::string error;
        ASSERT_TRUE(KivTest::EnterPrivateMountNamespace(error)) << error;
        filesystem = std::make_unique<KivTest::TestFilesystem>(GetParam().kind, FillBefore);
        if (filesystem->path.empty()) GTEST_SKIP() << filesystem->error;
        top = filesystem->path;
        if (GetParam().withoutRoot) {
            std::string why = KivTest::WhyNobodyCannotRun(GRABBER_WITHOUT_ROOT);
            if (!why.empty()) GTEST_SKIP() << why;
            ASSERT_TRUE(KivTest::GiveTreeToNobody(top, error)) << error;
            unsetenv("KIVFILEEVENT_MARKS");
            ASSERT_TRUE(client.Start(GRABBER_WITHOUT_ROOT)) << std::strerror(errno);
            return;
        }
        // The grabber takes it from the environment it starts with.
        if (GetParam().marks.empty())
            unsetenv("KIVFILEEVENT_MARKS");
        else
            setenv("KIVFILEEVENT_MARKS", GetParam().marks.c_str(), 1);
        bool started = client.Start(REAL_GRABBER);
        unsetenv("KIVFILEEVENT_MARKS");
        ASSERT_TRUE(started) << std::strerror(errno);
    }

    // Reads until every expected line has come, keeping all that came.
    // A step's file operations, by the user the grabber runs beside: what
    // the child that made them returned.
    int Perform(const Step& step) {
        auto act = [&] { return step.act(top); };
        return GetParam().withoutRoot ? KivTest::RunAsNobody(act) : KivTest::RunInChild(act);
    }

    bool ReadUntilAll(std::vector<std::string> expected, std::vector<std::string>& lines, bool& lost) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!expected.empty() && std::chrono::steady_clock::now() < deadline) {
            FSGrabMsg msg;
            MessageWait result = client.WaitForMessage(msg, 100);
            if (result == MessageWait::TimedOut) continue;
            if (result != MessageWait::Message) return false;
            EXPECT_FALSE(KivFileEvent::IsWatchRefusal(msg)) << "refused: " << msg.path;
            if (msg.type != MsgType::FileEvent) continue;
            if (msg.event == KivFileEvent::EventsDropped) {
                lost = true;
                return true;
            }
            std::string line = ResyncTest::Line(msg, top);
            lines.push_back(line);
            auto found = std::find(expected.begin(), expected.end(), line);
            if (found != expected.end()) expected.erase(found);
        }
        return expected.empty();
    }

    std::unique_ptr<KivTest::TestFilesystem> filesystem;
    std::string top;
    GrabberClient client;
};

// Every change on every kind of filesystem is reported, and the events
// replay onto the tree as it was to give the tree as it is.
TEST_P(EveryFilesystem, EachChangeIsReportedAndTheEventsReplayToTheTree) {
    ASSERT_TRUE(client.AddWatch(top, true, 1));
    ASSERT_TRUE(client.Wake());
    ASSERT_TRUE(KivTest::WaitForOutputLine(client, "- received msg -- endsleep"));
    std::map<std::string, bool> listing = ResyncTest::Listing(top, true);
    std::vector<std::string> lines;
    for (const Step& step : Scenario()) {
        SCOPED_TRACE(step.what);
        ASSERT_GT(Perform(step), 0) << "the step failed";
        bool lost = false;
        std::vector<std::string> got;
        bool all = ReadUntilAll(step.expected, got, lost);
        lines.insert(lines.end(), got.begin(), got.end());
        // A loss (the machine's other traffic cannot reach this private
        // filesystem, so it would be ours) ends what can be judged.
        ASSERT_FALSE(lost) << "events dropped";
        std::string seen;
        for (const std::string& line : got) seen += "\n  " + line;
        ASSERT_TRUE(all) << "not every event of the step came; got:" << seen;
    }
    std::string why;
    ASSERT_TRUE(ResyncTest::Apply(listing, lines, why, true)) << "does not replay: " << why;
    EXPECT_EQ(listing, ResyncTest::Listing(top, true));
}

// A directory with what it holds moved in from beside the watch (from a
// directory on no watch's way, which directory marks leave unmarked), out
// again and back in under another name, one step at a time: each step reads
// as exactly its events and no loss, also where the kernel names only the
// marked side of such a rename, and what the directories of the tree hear
// while it is away is not told.
TEST_P(EveryFilesystem, ADirectoryMovedInAndOutIsToldExactly) {
    const std::vector<Step> steps = {
        {"a tree moved in",
         [](const std::string& t) {
             return MakeDir(t + "/out") && MakeDir(t + "/out/tree") && MakeDir(t + "/out/tree/sub") &&
                    KivTest::WriteFile(t + "/out/tree/f", "") && KivTest::WriteFile(t + "/out/tree/sub/g", "") &&
                    Move(t + "/out/tree", t + "/old/tree");
         },
         {"created dir old/tree", "created old/tree/f", "created dir old/tree/sub", "created old/tree/sub/g"}},
        {"a write in it", [](const std::string& t) { return Append(t + "/old/tree/sub/g", "x"); },
         {"modified old/tree/sub/g"}},
        {"moved out", [](const std::string& t) { return Move(t + "/old/tree", t + "/out/away"); }, {"deleted dir old/tree"}},
        {"changes in it while away, then one in the watch",
         [](const std::string& t) {
             return Append(t + "/out/away/sub/g", "y") && MakeDir(t + "/out/away/sub/new") &&
                    Move(t + "/out/away/f", t + "/out/away/sub/f") && KivTest::WriteFile(t + "/old/mark", "");
         },
         {"created old/mark"}},
        {"moved back in under another name",
         [](const std::string& t) { return Move(t + "/out/away", t + "/old/back"); },
         {"created dir old/back", "created dir old/back/sub", "created old/back/sub/g", "created old/back/sub/f",
          "created dir old/back/sub/new"}},
        {"a file made in it", [](const std::string& t) { return KivTest::WriteFile(t + "/old/back/sub/new/h", ""); },
         {"created old/back/sub/new/h"}},
    };
    const std::string watched = top + "/old";
    ASSERT_TRUE(client.AddWatch(watched, true, 1));
    ASSERT_TRUE(client.Wake());
    ASSERT_TRUE(KivTest::WaitForOutputLine(client, "- received msg -- endsleep"));
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        ASSERT_GT(Perform(step), 0) << "the step failed";
        bool lost = false;
        std::vector<std::string> got;
        bool all = ReadUntilAll(step.expected, got, lost);
        ASSERT_FALSE(lost) << "events dropped";
        ASSERT_TRUE(all) << "not every event of the step came; got:" << ::testing::PrintToString(got);
        std::vector<std::string> expected = step.expected;
        std::sort(got.begin(), got.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(got, expected);
    }
}

// What is made while the grabber reads nothing (stopped here; behind a
// burst or a slow parent alike): a directory made and renamed before the
// grabber reads of it, with a tree made in it; entries moved in from beside
// the watch and out of it. The events tell it, or a loss is said; either way
// the directory is heard from then on.
TEST_P(EveryFilesystem, WhatIsMadeWhileTheGrabberLagsIsToldOrLostAndHeardAfter) {
    struct Lag {
        const char* name;
        std::function<bool(const std::string& watched)> act;
        std::string heard;  // a directory below the watch that must be heard after
    };
    const Lag lags[] = {
        {"a tree made, then renamed",
         [](const std::string& w) {
             return MakeDir(w + "/made") && MakeDir(w + "/made/inner") && KivTest::WriteFile(w + "/made/inner/f", "") &&
                    Move(w + "/made", w + "/moved");
         },
         "moved/inner"},
        {"moved in and out",
         [&](const std::string& w) {
             return MakeDir(w + "/box") && KivTest::WriteFile(top + "/beside", "") &&
                    Move(top + "/beside", w + "/box/in") && MakeDir(top + "/away") &&
                    Move(w + "/moved/inner", top + "/away/inner") && MakeDir(top + "/outdir") &&
                    Move(top + "/outdir", w + "/box/indir");
         },
         "box/indir"},
    };
    const std::string watched = top + "/old";
    ASSERT_TRUE(client.AddWatch(watched, true, 1));
    ASSERT_TRUE(client.Wake());
    ASSERT_TRUE(KivTest::WaitForOutputLine(client, "- received msg -- endsleep"));
    // Makes `barrier` and reads until it is created, keeping the lines
    // before it; a loss may take it along, and a second one follows.
    auto readThrough = [&](const std::string& barrier, std::vector<std::string>& lines, bool& lost) {
        std::string made = barrier;
        if (KivTest::RunInChild([&] { return KivTest::WriteFile(watched + "/" + made, ""); }) <= 0) return false;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            FSGrabMsg msg;
            MessageWait result = client.WaitForMessage(msg, 100);
            if (result == MessageWait::TimedOut) continue;
            if (result != MessageWait::Message) return false;
            if (msg.type != MsgType::FileEvent) continue;
            std::string line = ResyncTest::Line(msg, watched);
            if (line == "created " + barrier || line == "created " + made) return true;
            if (msg.event == KivFileEvent::EventsDropped && !lost) {
                lost = true;
                made = barrier + " after the loss";
                if (KivTest::RunInChild([&] { return KivTest::WriteFile(watched + "/" + made, ""); }) <= 0)
                    return false;
            }
            if (!lost) lines.push_back(line);
        }
        return false;
    };
    int barriers = 0;
    for (const Lag& lag : lags) {
        SCOPED_TRACE(lag.name);
        std::map<std::string, bool> listing = ResyncTest::Listing(watched, true);
        ASSERT_EQ(kill(client.Pid(), SIGSTOP), 0);
        int made = KivTest::RunInChild([&] { return lag.act(watched); });
        ASSERT_EQ(kill(client.Pid(), SIGCONT), 0);
        ASSERT_GT(made, 0);
        std::vector<std::string> lines;
        bool lost = false;
        std::string barrier = "barrier" + std::to_string(barriers++);
        ASSERT_TRUE(readThrough(barrier, lines, lost)) << "no barrier";
        if (!lost) {
            std::string why;
            ASSERT_TRUE(ResyncTest::Apply(listing, lines, why, true)) << "does not replay: " << why;
            std::map<std::string, bool> real = ResyncTest::Listing(watched, true);
            real.erase(barrier);
            EXPECT_EQ(listing, real);
        }
        // Heard: a file made there is told, unless a loss (said) took it along.
        bool heard = false;
        for (int attempt = 0; attempt < 3 && !heard; ++attempt) {
            std::string name = lag.heard + "/after" + std::to_string(attempt);
            ASSERT_GT(KivTest::RunInChild([&] { return KivTest::WriteFile(watched + "/" + name, ""); }), 0);
            std::vector<std::string> after;
            lost = false;
            barrier = "barrier" + std::to_string(barriers++);
            ASSERT_TRUE(readThrough(barrier, after, lost)) << "no barrier";
            heard = std::find(after.begin(), after.end(), "created " + name) != after.end();
            if (!lost) break;
        }
        EXPECT_TRUE(heard) << lag.heard << " is not heard";
    }
}

class OnlyFilesystemMarks : public EveryFilesystem {};

// Told to use only filesystem marks, the grabber refuses a watch on an
// overlay, which takes none.
TEST_P(OnlyFilesystemMarks, AWatchWhereNoneIsTakenIsRefused) {
    ASSERT_TRUE(client.AddWatch(top, true, 1));
    ASSERT_TRUE(client.Wake());
    ASSERT_TRUE(KivTest::WaitForOutputLine(client, "- received msg -- endsleep"));
    FSGrabMsg msg;
    ASSERT_EQ(client.WaitForMessage(msg, 10000), MessageWait::Message);
    ASSERT_TRUE(KivFileEvent::IsWatchRefusal(msg));
    KivFileEvent::WatchRefusal refusal = KivFileEvent::ReadWatchRefusal(msg);
    EXPECT_EQ(refusal.filesystemType, "overlay");
    EXPECT_NE(refusal.reason.find("takes no fanotify mark"), std::string::npos) << refusal.reason;
}

class FuseFilesystem : public EveryFilesystem {};

// Directories made and removed at full speed below a watch on a FUSE mount,
// which the grabber marks and lists as they come: the daemon serves on, and
// the grabber still hears. (Opening such a directory by its handle made
// bindfs's libfuse crash within seconds.)
TEST_P(FuseFilesystem, DirectoriesMadeAndRemovedAtFullSpeedLeaveTheDaemonServing) {
    constexpr int kWriters = 4;
    constexpr int kRounds = 6000;
    for (int i = 0; i < kWriters; ++i) ASSERT_TRUE(MakeDir(top + "/w" + std::to_string(i)));
    ASSERT_TRUE(client.AddWatch(top, true, 1));
    ASSERT_TRUE(client.Wake());
    ASSERT_TRUE(KivTest::WaitForOutputLine(client, "- received msg -- endsleep"));
    const std::string root = top;
    pid_t done = KivTest::RunInChild([root] {
        std::vector<pid_t> writers;
        for (int i = 0; i < kWriters; ++i) {
            pid_t writer = fork();
            if (writer == 0) {
                const std::string mine = root + "/w" + std::to_string(i);
                for (int round = 0; round < kRounds; ++round) {
                    const std::string dir = mine + "/d" + std::to_string(round % 8), in = dir + "/in";
                    if (mkdir(dir.c_str(), 0755) != 0 || mkdir(in.c_str(), 0755) != 0 || rmdir(in.c_str()) != 0 ||
                        rmdir(dir.c_str()) != 0) {
                        std::fprintf(stderr, "%s, round %d: %s\n", mine.c_str(), round, std::strerror(errno));
                        _exit(1);
                    }
                }
                _exit(0);
            }
            writers.push_back(writer);
        }
        bool all = true;
        for (pid_t writer : writers) {
            int status = 0;
            all = waitpid(writer, &status, 0) == writer && WIFEXITED(status) && WEXITSTATUS(status) == 0 && all;
        }
        return all;
    });
    struct stat status;
    ASSERT_EQ(stat(top.c_str(), &status), 0) << "the FUSE daemon is gone: " << std::strerror(errno);
    EXPECT_GT(done, 0) << "a writer failed (its error is above)";
    // A directory gone before the grabber reached it by path reads as a
    // loss; a file made after the last loss read is heard.
    int barriers = 0;
    std::string barrier;
    auto makeBarrier = [&] {
        barrier = "after" + std::to_string(barriers++);
        return KivTest::RunInChild([&] { return KivTest::WriteFile(top + "/" + barrier, ""); }) > 0;
    };
    ASSERT_TRUE(makeBarrier());
    bool heard = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!heard && std::chrono::steady_clock::now() < deadline) {
        FSGrabMsg msg;
        MessageWait result = client.WaitForMessage(msg, 100);
        if (result == MessageWait::TimedOut) continue;
        ASSERT_EQ(result, MessageWait::Message) << "the grabber's messages ended";
        if (msg.type != MsgType::FileEvent) continue;
        if (msg.event == KivFileEvent::EventsDropped) {
            ASSERT_TRUE(makeBarrier());
            continue;
        }
        heard = ResyncTest::Line(msg, top) == "created " + barrier;
    }
    EXPECT_TRUE(heard) << "the grabber no longer hears";
}

std::vector<Where> Everywhere(const std::string& marks, bool withoutRoot = false) {
    std::vector<Where> all;
    for (FilesystemKind kind : KivTest::PrivateFilesystemKinds()) all.push_back({kind, marks, withoutRoot});
    return all;
}

std::string WhereName(const ::testing::TestParamInfo<Where>& where) {
    return KivTest::FilesystemKindName(where.param.kind) + (where.param.marks.empty() ? "" : "_" + where.param.marks) +
           (where.param.withoutRoot ? "_withoutRoot" : "");
}

INSTANTIATE_TEST_SUITE_P(Kinds, EveryFilesystem, ::testing::ValuesIn(Everywhere("")), WhereName);
// Marks on the directories, also where a filesystem mark would be taken.
INSTANTIATE_TEST_SUITE_P(DirectoryMarks, EveryFilesystem, ::testing::ValuesIn(Everywhere("directories")), WhereName);
// An ordinary user, uid 65534, in a tree of its own: marks on the
// directories, reached by path.
INSTANTIATE_TEST_SUITE_P(WithoutRoot, EveryFilesystem, ::testing::ValuesIn(Everywhere("", true)), WhereName);
INSTANTIATE_TEST_SUITE_P(Fuse, FuseFilesystem, ::testing::Values(Where{FilesystemKind::Bindfs, ""}), WhereName);
INSTANTIATE_TEST_SUITE_P(Overlay, OnlyFilesystemMarks, ::testing::Values(Where{FilesystemKind::Overlay, "filesystem"}),
                         WhereName);

}  // namespace
