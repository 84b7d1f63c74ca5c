// fsgrab with the real grabber beside it, on real file activity, as root;
// the last test watches as an ordinary user.

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "FsgrabProcess.h"
#include "FsgrabTestSupport.h"
#include "NobodysTree.h"
#include "PrivateFilesystems.h"
#include "RunInChild.h"

namespace {

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// As root, the directory is on a tmpfs that only this test and its children
// see, so that the rest of the machine's traffic stays out of the watch.
class FsgrabRealGrabberTest : public TempDirTest {
protected:
    void SetUp() override {
        if (geteuid() != 0) return TempDirTest::SetUp();
        std::string error;
        ASSERT_TRUE(KivTest::EnterPrivateMountNamespace(error)) << error;
        tmpfs_ = std::make_unique<KivTest::PrivateTmpfs>();
        ASSERT_FALSE(tmpfs_->path.empty()) << "mount tmpfs: " << std::strerror(errno);
        MakeDir(tmpfs_->path);
    }

    // Starts fsgrab -v on the directory and waits until its grabber is awake,
    // so that nothing done afterwards can come before the grabber's device.
    // fsgrab and its grabber get a process group of their own below this
    // process: the tests that stop them would otherwise share the group of
    // whatever ran the suite, which the kernel hangs up and continues when the
    // shell that started it exits (the grabber then continued before fsgrab
    // could find it stopped).
    void StartWatching(const std::vector<std::string>& options, const std::string& watched) {
        std::vector<std::string> command = {FSGRAB, "-v"};
        command.insert(command.end(), options.begin(), options.end());
        command.push_back(watched);
        fsgrab.reset(new FsgrabProcess(command, /*ownProcessGroup=*/true));
        if (!fsgrab->WaitForError("grabber: - received msg -- endsleep\n")) {
            if (Contains(fsgrab->ErrorText(), "cannot watch")) {
                GTEST_SKIP() << "no kernel event device here:\n" << fsgrab->ErrorText();
            }
            FAIL() << "the grabber did not wake:\n" << fsgrab->ErrorText();
        }
    }

    // Reads lines until `expected` comes; lines of other events may come in
    // between (the kernel may report a write more than once). Other
    // processes' traffic may overflow the kernel's queue: after a loss is
    // reported, the line may never come.
    void ExpectLine(const std::string& expected) {
        std::string line;
        std::vector<std::string> seen;
        bool lost = false;
        while (fsgrab->NextLine(line)) {
            if (WithoutTime(line) == expected) {
                return;
            }
            lost = lost || IsDropped(line);
            seen.push_back(line);
        }
        if (lost) {
            return;
        }
        std::string all;
        for (const std::string& s : seen) {
            all += s + "\n";
        }
        ADD_FAILURE() << "no line \"" << expected << "\"; got:\n" << all << "stderr:\n" << fsgrab->ErrorText();
    }

    static bool IsDropped(const std::string& line) {
        return line == "events dropped" || line == R"({"event":"dropped"})";
    }

    void StopWithCtrlC() {
        ASSERT_TRUE(fsgrab->Signal(SIGINT));
        int status = fsgrab->Wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_TRUE(Contains(fsgrab->ErrorText(), "fsgrab: the grabber ended by exit status 0\n"))
            << fsgrab->ErrorText();
    }

    std::unique_ptr<FsgrabProcess> fsgrab;

private:
    std::unique_ptr<KivTest::PrivateTmpfs> tmpfs_;
};

struct Step {
    std::function<void(const std::string&)> act;
    std::string text;  // the line fsgrab prints, with DIR for the directory
    std::string json;
};

std::string WithDir(std::string text, const std::string& dir) {
    for (size_t at = text.find("DIR"); at != std::string::npos; at = text.find("DIR", at + dir.size())) {
        text.replace(at, 3, dir);
    }
    return text;
}

const std::vector<Step>& FileActivity() {
    static const std::vector<Step> steps = {
        {[](const std::string& d) { std::ofstream(d + "/a.txt") << "one"; }, "created DIR/a.txt",
         R"({"event":"created","kind":"file","path":"DIR/a.txt","watch":"DIR","cookie":1})"},
        {[](const std::string& d) { std::ofstream(d + "/a.txt", std::ios::app) << "two"; }, "modified DIR/a.txt",
         R"({"event":"modified","kind":"file","path":"DIR/a.txt","watch":"DIR","cookie":1})"},
        {[](const std::string& d) { ASSERT_EQ(mkdir((d + "/sub").c_str(), 0755), 0); }, "created dir DIR/sub",
         R"({"event":"created","kind":"dir","path":"DIR/sub","watch":"DIR","cookie":1})"},
        {[](const std::string& d) { std::ofstream(d + "/sub/b.txt") << "deep"; }, "created DIR/sub/b.txt",
         R"({"event":"created","kind":"file","path":"DIR/sub/b.txt","watch":"DIR","cookie":1})"},
        {[](const std::string& d) { ASSERT_EQ(rename((d + "/a.txt").c_str(), (d + "/sub/c.txt").c_str()), 0); },
         "renamed DIR/a.txt -> DIR/sub/c.txt",
         R"({"event":"renamed","kind":"file","path":"DIR/a.txt","new_path":"DIR/sub/c.txt","watch":"DIR","cookie":1})"},
        {[](const std::string& d) { std::ofstream(d + "/line\nbreak") << "x"; }, "created DIR/line\\nbreak",
         R"({"event":"created","kind":"file","path":"DIR/line\nbreak","watch":"DIR","cookie":1})"},
        {[](const std::string& d) { ASSERT_EQ(unlink((d + "/sub/c.txt").c_str()), 0); }, "deleted DIR/sub/c.txt",
         R"({"event":"deleted","kind":"file","path":"DIR/sub/c.txt","watch":"DIR","cookie":1})"},
        {[](const std::string& d) {
             ASSERT_EQ(unlink((d + "/sub/b.txt").c_str()), 0);
             ASSERT_EQ(rmdir((d + "/sub").c_str()), 0);
         },
         "deleted dir DIR/sub", R"({"event":"deleted","kind":"dir","path":"DIR/sub","watch":"DIR","cookie":1})"},
    };
    return steps;
}

// The "Name:\tvalue" line of a /proc status file, without its name.
std::string StatusField(pid_t pid, const std::string& name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.compare(0, name.size() + 1, name + ":") == 0) {
            size_t value = line.find_first_not_of(" \t", name.size() + 1);
            return value == std::string::npos ? "" : line.substr(value);
        }
    }
    return "<none>";
}

// Once its grabber runs, fsgrab keeps of root's capabilities only CAP_KILL
// (5: the grabber runs as nobody) and CAP_DAC_READ_SEARCH (2: looking at the
// watched directories, and rescanning them); it still reports, and still
// stops its grabber the orderly way.
TEST_F(FsgrabRealGrabberTest, OnceTheGrabberRunsItKeepsOnlyTheCapabilitiesItUses) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the kernel's file events";
    StartWatching({"-r", "--resync"}, dir);
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    const std::string kept = "0000000000000024";
    for (const char* set : {"CapEff", "CapPrm", "CapBnd"}) {
        EXPECT_EQ(StatusField(fsgrab->Pid(), set), kept) << set;
    }
    EXPECT_EQ(StatusField(fsgrab->Pid(), "CapInh"), "0000000000000000");
    EXPECT_EQ(StatusField(fsgrab->Pid(), "CapAmb"), "0000000000000000");
    EXPECT_EQ(StatusField(fsgrab->Pid(), "NoNewPrivs"), "1");
    ASSERT_TRUE(KivTest::WriteFile(dir + "/after", "a"));
    ExpectLine("created " + dir + "/after");
    StopWithCtrlC();
}

// User nobody, who shares the grabber's uid, may stop it, which would leave
// fsgrab waiting in silence: fsgrab says so, continues it, and reports again.
TEST_F(FsgrabRealGrabberTest, AGrabberStoppedByAnotherProcessOfItsUserIsSaidAndContinued) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the kernel's file events";
    StartWatching({"-r"}, dir);
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    std::ifstream children("/proc/" + std::to_string(fsgrab->Pid()) + "/task/" + std::to_string(fsgrab->Pid()) +
                           "/children");
    pid_t grabber = 0;
    ASSERT_TRUE(children >> grabber) << "no grabber under fsgrab";
    // Whichever account the grabber runs as: another process of that user.
    struct stat owner {};
    ASSERT_EQ(stat(("/proc/" + std::to_string(grabber)).c_str(), &owner), 0);
    ASSERT_GT(KivTest::RunInChild([grabber, owner] {
                  return setgid(owner.st_gid) == 0 && setuid(owner.st_uid) == 0 && kill(grabber, SIGSTOP) == 0;
              }),
              0)
        << "its user could not stop the grabber: then this guard is not needed";
    // The state tells a grabber left stopped from one continued by another.
    ASSERT_TRUE(fsgrab->WaitForError("fsgrab: the grabber had been stopped (signal " + std::to_string(SIGSTOP) +
                                     "), and has been continued"))
        << "the grabber's state: " << StatusField(grabber, "State") << "\n"
        << fsgrab->ErrorText();
    ASSERT_TRUE(KivTest::WriteFile(dir + "/after-stop", "a"));
    ExpectLine("created " + dir + "/after-stop");
    StopWithCtrlC();
}

TEST_F(FsgrabRealGrabberTest, PrintsRealFileEventsAsTheyHappenInBothForms) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the kernel's file events";
    for (bool json : {false, true}) {
        // Each form on a fresh directory: the same names again would be modifications.
        const std::string watched = dir + (json ? "/json" : "/text");
        ASSERT_EQ(mkdir(watched.c_str(), 0755), 0);
        StartWatching(json ? std::vector<std::string>{"-r", "--json"} : std::vector<std::string>{"-r"}, watched);
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        for (const Step& step : FileActivity()) {
            step.act(watched);
            ExpectLine(WithDir(json ? step.json : step.text, watched));
        }
        StopWithCtrlC();
    }
}

TEST_F(FsgrabRealGrabberTest, WithoutRecursionOnlyDirectChildrenAreReported) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the kernel's file events";
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
    StartWatching({}, dir);
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    std::ofstream(dir + "/sub/deep.txt") << "x";
    std::ofstream(dir + "/top.txt") << "x";
    // The first line that is not a loss of other processes' making.
    std::string line;
    bool lost = false, came = false;
    while ((came = fsgrab->NextLine(line)) && IsDropped(line)) {
        lost = true;
    }
    if (came || !lost) {
        EXPECT_EQ(line, "created " + dir + "/top.txt") << fsgrab->ErrorText();
    }
    StopWithCtrlC();
}

// The grabber is the one child of fsgrab.
pid_t GrabberOf(pid_t fsgrab) {
    std::ifstream children("/proc/" + std::to_string(fsgrab) + "/task/" + std::to_string(fsgrab) + "/children");
    pid_t child = -1;
    children >> child;
    return child;
}

// A loss made certain: the grabber is stopped while more changes than the
// kernel queues are made beside the watched directory, then the changes
// that only a rescan can tell.
TEST_F(FsgrabRealGrabberTest, WithResyncADeliberateLossIsFollowedByTheExactDifferences) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the kernel's file events";
    const std::string watched = dir + "/watched";
    const std::string flood = dir + "/flood";
    ASSERT_EQ(mkdir(watched.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(flood.c_str(), 0755), 0);
    for (const char* name : {"/keep", "/old", "/gone"}) std::ofstream(watched + name) << "x";
    // A bound that the flood goes past, as the kernel's own queue would.
    StartWatching({"-r", "--resync", "--backlog", "1M"}, watched);
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    const pid_t grabber = GrabberOf(fsgrab->Pid());
    ASSERT_GT(grabber, 0);
    // fsgrab continues a grabber it finds stopped after a second's silence,
    // which a slow flood outlasts: fsgrab waits stopped too, meanwhile.
    ASSERT_EQ(kill(fsgrab->Pid(), SIGSTOP), 0);
    ASSERT_EQ(kill(grabber, SIGSTOP), 0);
    for (int i = 0; i < 20000; ++i) std::ofstream(flood + "/f" + std::to_string(i));
    std::ofstream(watched + "/new") << "n";
    std::ofstream(watched + "/keep", std::ios::app) << "more";
    ASSERT_EQ(rename((watched + "/old").c_str(), (watched + "/renamed").c_str()), 0);
    ASSERT_EQ(unlink((watched + "/gone").c_str()), 0);
    ASSERT_EQ(mkdir((watched + "/sub").c_str(), 0755), 0);
    std::ofstream(watched + "/sub/f") << "f";
    ASSERT_EQ(kill(grabber, SIGCONT), 0);
    ASSERT_EQ(kill(fsgrab->Pid(), SIGCONT), 0);

    std::string line;
    ASSERT_TRUE(fsgrab->NextLine(line, 30)) << fsgrab->ErrorText();
    EXPECT_EQ(line, "events dropped") << "the dropped line comes first";
    std::vector<std::string> differences;
    while (fsgrab->NextLine(line, 30) && line != "resync done") differences.push_back(line);
    EXPECT_EQ(line, "resync done") << fsgrab->ErrorText();
    std::sort(differences.begin(), differences.end());
    EXPECT_EQ(differences, (std::vector<std::string>{
                               WithDir("rescan: created DIR/new", watched),
                               WithDir("rescan: created DIR/sub/f", watched),
                               WithDir("rescan: created dir DIR/sub", watched),
                               WithDir("rescan: deleted DIR/gone", watched),
                               WithDir("rescan: modified DIR/keep", watched),
                               WithDir("rescan: renamed DIR/old -> DIR/renamed", watched),
                           }));
    StopWithCtrlC();
}

// The watch itself moved away, with and without -r: said once, and the
// other watch still reports.
TEST_F(FsgrabRealGrabberTest, AWatchedDirectoryMovedAwayIsSaidAndTheOtherWatchGoesOn) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the kernel's file events";
    for (bool recursive : {false, true}) {
        const std::string watched = dir + (recursive ? "/deep" : "/flat"), other = watched + "-other";
        ASSERT_EQ(mkdir(watched.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
        StartWatching(recursive ? std::vector<std::string>{"-r", other} : std::vector<std::string>{other}, watched);
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        ASSERT_EQ(rename(watched.c_str(), (watched + "-moved").c_str()), 0);
        EXPECT_TRUE(fsgrab->WaitForError("fsgrab: '" + watched +
                                         "' has been moved away or deleted: its watch now sees nothing, until a "
                                         "directory is there again\n"))
            << fsgrab->ErrorText();
        std::ofstream(other + "/after.txt") << "x";
        ExpectLine("created " + other + "/after.txt");
        StopWithCtrlC();
    }
}

// A directory whose filesystem cannot report is refused with its reason:
// alone, fsgrab ends with status 1; beside a watch that takes, it names the
// refused one, counts only the other, and reports from it.
TEST_F(FsgrabRealGrabberTest, ARefusedWatchIsNamedAndOnlyTheWatchesThatTookAreCounted) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the kernel's file events";
    const std::string refusal =
        "fsgrab: cannot watch '/proc/sys': the proc filesystem mounted at /proc shows the kernel's own state";
    FsgrabProcess alone({FSGRAB, "-r", "/proc/sys"});
    int status = alone.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n" << alone.ErrorText();
    EXPECT_TRUE(Contains(alone.ErrorText(), refusal)) << alone.ErrorText();
    EXPECT_FALSE(Contains(alone.ErrorText(), "watching")) << alone.ErrorText();

    fsgrab.reset(new FsgrabProcess({FSGRAB, "-r", "/proc/sys", dir}));
    ASSERT_TRUE(fsgrab->WaitForError("fsgrab: watching 1 directory\n")) << fsgrab->ErrorText();
    EXPECT_TRUE(Contains(fsgrab->ErrorText(), refusal)) << fsgrab->ErrorText();
    std::ofstream(dir + "/after.txt") << "x";
    ExpectLine("created " + dir + "/after.txt");
    ASSERT_TRUE(fsgrab->Signal(SIGINT));
    status = fsgrab->Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Run as user nobody on a tree of its own: fsgrab watches it without root,
// -v says the way it listens and what that costs, and a change comes. The
// two programs are copied to where nobody can reach them, as a build tree
// under a private home may not be.
TEST_F(FsgrabRealGrabberTest, WithoutRootItWatchesATreeOfItsOwnAndSaysHow) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: to run fsgrab as another user";
    const std::string bin = dir + "/bin";
    const std::string mine = dir + "/mine";
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(mine.c_str(), 0755), 0);
    std::string error;
    ASSERT_TRUE(KivTest::GiveTreeToNobody(mine, error)) << error;
    ASSERT_EQ(system(("cp '" FSGRAB "' '" REAL_GRABBER "' '" + bin + "'").c_str()), 0);
    FsgrabProcess unprivileged({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                bin + "/fsgrab", "-v", "-1", "-r", mine});
    ASSERT_TRUE(unprivileged.WaitForError("grabber: - received msg -- endsleep\n")) << unprivileged.ErrorText();
    EXPECT_TRUE(Contains(unprivileged.ErrorText(),
                         "grabber: Listening by marks on the watched directories, without root: each directory "
                         "takes one of the "))
        << unprivileged.ErrorText();
    EXPECT_TRUE(Contains(unprivileged.ErrorText(), "/proc/sys/fs/fanotify/max_user_marks")) << unprivileged.ErrorText();
    ASSERT_GT(KivTest::RunAsNobody([&] { return KivTest::WriteFile(mine + "/hello", ""); }), 0);
    std::string line;
    ASSERT_TRUE(unprivileged.NextLine(line)) << unprivileged.ErrorText();
    EXPECT_EQ(WithoutTime(line), "created " + mine + "/hello");
    int status = unprivileged.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << unprivileged.ErrorText();
}

}  // namespace
