// An ordinary user watching a tree of its own: the real grabber runs as uid
// 65534 with no capability, on a private tmpfs whose tree that user owns.
// What it may not read is refused or told, never followed or kept silent.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "FSGrabMsg.h"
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

class WithoutRoot : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root: to give a tree to uid 65534 and run the grabber as it";
        std::string why = KivTest::WhyNobodyCannotRun(GRABBER_WITHOUT_ROOT);
        if (!why.empty()) GTEST_SKIP() << why;
        std::string error;
        ASSERT_TRUE(KivTest::EnterPrivateMountNamespace(error)) << error;
        tmpfs = std::make_unique<KivTest::PrivateTmpfs>();
        ASSERT_FALSE(tmpfs->path.empty());
        mine = tmpfs->path + "/mine";
        ASSERT_EQ(mkdir(mine.c_str(), 0755), 0);
        ASSERT_TRUE(KivTest::GiveTreeToNobody(mine, error)) << error;
    }

    void Start() { ASSERT_TRUE(client.Start(GRABBER_WITHOUT_ROOT)) << std::strerror(errno); }

    void WakeUp() {
        ASSERT_TRUE(client.Wake());
        ASSERT_TRUE(KivTest::WaitForOutputLine(client, "- received msg -- endsleep"));
    }

    // The messages that come within `ms`, or until `done` says enough.
    std::vector<FSGrabMsg> Collect(int ms, const std::function<bool(const std::vector<FSGrabMsg>&)>& done) {
        std::vector<FSGrabMsg> got;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < deadline && !done(got)) {
            FSGrabMsg msg;
            MessageWait result = client.WaitForMessage(msg, 100);
            if (result == MessageWait::TimedOut) continue;
            if (result != MessageWait::Message) break;
            got.push_back(msg);
        }
        return got;
    }

    // A file event, or the unheard directory's message, at `path`.
    static bool Has(const std::vector<FSGrabMsg>& got, int event, const std::string& path) {
        for (const FSGrabMsg& msg : got) {
            bool unheard = KivFileEvent::IsUnheardDirectory(msg);
            if ((msg.type == MsgType::FileEvent || unheard) && msg.event == event && msg.path == path) return true;
        }
        return false;
    }

    // A directory of root's that others may only enter (0711) or not at all (0700).
    static bool RootsDirectory(const std::string& path, mode_t mode) {
        return mkdir(path.c_str(), mode) == 0 && chmod(path.c_str(), mode) == 0;
    }

    std::unique_ptr<KivTest::PrivateTmpfs> tmpfs;
    std::string mine;
    GrabberClient client;
};

// A watch whose directory, or one on the way to it, the user may not read
// is refused with the reason; inside a watch that took, each directory the
// user may not read (there before, or made later) is told unheard with the
// reason, and the rest is watched.
TEST_F(WithoutRoot, WhatTheUserMayNotReadIsRefusedOrToldAndTheRestIsWatched) {
    ASSERT_EQ(mkdir((mine + "/open").c_str(), 0755), 0);
    ASSERT_EQ(chown((mine + "/open").c_str(), KivTest::kNobody, KivTest::kNogroup), 0);
    ASSERT_TRUE(RootsDirectory(mine + "/closed", 0700));
    ASSERT_EQ(mkdir((mine + "/closed/inner").c_str(), 0755), 0);
    ASSERT_TRUE(RootsDirectory(mine + "/passage", 0711));
    ASSERT_EQ(mkdir((mine + "/passage/beyond").c_str(), 0755), 0);
    ASSERT_EQ(chown((mine + "/passage/beyond").c_str(), KivTest::kNobody, KivTest::kNogroup), 0);
    Start();
    struct Refused {
        std::string watched;
        std::string unreadable;  // named in the reason
    };
    const std::map<uint64_t, Refused> refused = {
        {2, {mine + "/closed", mine + "/closed"}},
        {3, {mine + "/passage/beyond", mine + "/passage"}},
    };
    ASSERT_TRUE(client.AddWatch(mine, true, 1));
    for (const auto& each : refused) ASSERT_TRUE(client.AddWatch(each.second.watched, true, each.first));
    WakeUp();

    std::map<uint64_t, std::string> reasons;
    std::map<std::string, std::string> unheard;
    auto bothRefused = [](const std::vector<FSGrabMsg>& so) {
        size_t refusals = 0;
        for (const FSGrabMsg& msg : so) refusals += KivFileEvent::IsWatchRefusal(msg);
        return refusals == 2;
    };
    for (const FSGrabMsg& msg : Collect(10000, bothRefused)) {
        if (KivFileEvent::IsWatchRefusal(msg)) {
            KivFileEvent::WatchRefusal refusal = KivFileEvent::ReadWatchRefusal(msg);
            reasons[refusal.watch.cookie] = refusal.reason;
        } else if (KivFileEvent::IsUnheardDirectory(msg)) {
            KivFileEvent::UnheardDirectory told = KivFileEvent::ReadUnheardDirectory(msg);
            unheard[told.path] = told.reason;
        }
    }
    ASSERT_EQ(reasons.size(), 2u);
    for (const auto& each : refused) {
        SCOPED_TRACE(each.second.watched);
        EXPECT_NE(reasons[each.first].find("without root"), std::string::npos) << reasons[each.first];
        EXPECT_NE(reasons[each.first].find(each.second.unreadable + " cannot be read"), std::string::npos)
            << reasons[each.first];
    }

    const std::string created = mine + "/open/f";
    const std::string later = mine + "/later";
    ASSERT_GT(KivTest::RunAsNobody([&] { return KivTest::WriteFile(created, ""); }), 0);
    ASSERT_TRUE(RootsDirectory(later, 0700));
    std::vector<FSGrabMsg> after = Collect(10000, [&](const std::vector<FSGrabMsg>& got) {
        return Has(got, KivFileEvent::FileCreated, created) && Has(got, KivFileEvent::DirUnheard, later);
    });
    for (const FSGrabMsg& msg : after) {
        EXPECT_NE(msg.event, KivFileEvent::EventsDropped);
        if (KivFileEvent::IsUnheardDirectory(msg)) {
            KivFileEvent::UnheardDirectory told = KivFileEvent::ReadUnheardDirectory(msg);
            unheard[told.path] = told.reason;
        }
    }
    EXPECT_TRUE(Has(after, KivFileEvent::FileCreated, created)) << "the readable rest reported nothing";
    EXPECT_TRUE(Has(after, KivFileEvent::DirCreated, later));
    const std::string notReadable = "the grabber's user may not read it";
    std::set<std::string> told;
    for (const auto& each : unheard) {
        told.insert(each.first);
        EXPECT_NE(each.second.find(notReadable), std::string::npos) << each.first << ": " << each.second;
    }
    EXPECT_EQ(told, (std::set<std::string>{mine + "/closed", mine + "/passage", later}));
}

// The attacker is the user itself, and root wants to know that the walk
// stays in the tree: while the watch is added, directories of the tree are
// swapped for links to a directory outside it, back and forth. Nothing
// outside is ever reported, and the tree is still heard afterwards.
TEST_F(WithoutRoot, ADirectorySwappedForALinkDuringTheWalkIsNeverFollowed) {
    const std::string outside = tmpfs->path + "/outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    const int directories = 200;
    for (int i = 0; i < directories; ++i) {
        const std::string d = mine + "/d" + std::to_string(i);
        ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((d + "/sub").c_str(), 0755), 0);
    }
    std::string error;
    ASSERT_TRUE(KivTest::GiveTreeToNobody(mine, error)) << error;
    Start();

    // The attacker swaps round after round until the watch is added, and at
    // most a bounded number of rounds, so that what it makes is soon read.
    int added[2];
    ASSERT_EQ(pipe2(added, O_CLOEXEC | O_NONBLOCK), 0);
    pid_t attacker = fork();
    if (attacker == 0) {
        if (!KivTest::BecomeNobody()) _exit(1);
        char byte;
        for (int round = 0; round < 10 && read(added[0], &byte, 1) != 1; ++round)
            for (int i = 0; i < directories; ++i) {
                const std::string d = mine + "/d" + std::to_string(i);
                if (rename(d.c_str(), (d + ".real").c_str()) != 0) continue;
                if (symlink(outside.c_str(), d.c_str()) == 0) unlink(d.c_str());
                rename((d + ".real").c_str(), d.c_str());
            }
        _exit(0);
    }
    ASSERT_GT(attacker, 0);
    ASSERT_TRUE(client.AddWatch(mine, true, 1));
    WakeUp();
    ASSERT_EQ(write(added[1], "x", 1), 1);
    close(added[0]);
    close(added[1]);
    int status = 0;
    ASSERT_EQ(waitpid(attacker, &status, 0), attacker);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // Root's change outside, then the user's inside, as the barrier; a
    // probe made while the kernel's queue was still full is lost with the
    // rest (events dropped), and one more is made.
    ASSERT_TRUE(KivTest::WriteFile(outside + "/after", ""));
    std::vector<FSGrabMsg> got;
    bool arrived = false;
    for (int attempt = 0; attempt < 12 && !arrived; ++attempt) {
        const std::string probe = mine + "/d7/sub/probe" + std::to_string(attempt);
        ASSERT_GT(KivTest::RunAsNobody([&] { return KivTest::WriteFile(probe, ""); }), 0);
        std::vector<FSGrabMsg> more =
            Collect(10000, [&](const std::vector<FSGrabMsg>& so) { return Has(so, KivFileEvent::FileCreated, probe); });
        arrived = Has(more, KivFileEvent::FileCreated, probe);
        got.insert(got.end(), more.begin(), more.end());
    }
    for (const FSGrabMsg& msg : got) {
        EXPECT_EQ(msg.path.find("after"), std::string::npos) << "followed a link out of the tree: " << msg.path;
        EXPECT_EQ(msg.path.find(outside), std::string::npos) << msg.path;
    }
    EXPECT_TRUE(arrived) << "the tree went unheard";
}

// With a limit of 60 marks (in a user namespace of the grabber's own, so
// that the machine's limit stays), a watch that needs more is refused
// before it starts, with the number it needs; one that fits is taken; and
// directories made in it past the limit are told unheard, one by one, with
// no loss that would only meet the limit again.
TEST_F(WithoutRoot, AWatchThatNeedsMoreMarksThanAreLeftIsRefusedWithTheNumber) {
    if (KivTest::RunAsNobody([] { return unshare(CLONE_NEWUSER) == 0; }) <= 0)
        GTEST_SKIP() << "uid 65534 may not make a user namespace here: " << std::strerror(errno);
    const std::string big = mine + "/big";
    const std::string small = mine + "/small";
    for (const std::string& top : {big, small}) ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(mkdir((big + "/" + std::to_string(i)).c_str(), 0755), 0);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(mkdir((small + "/" + std::to_string(i)).c_str(), 0755), 0);
    std::string error;
    ASSERT_TRUE(KivTest::GiveTreeToNobody(mine, error)) << error;
    setenv("KIV_TEST_MARK_LIMIT", "60", 1);
    bool started = client.Start(GRABBER_WITHOUT_ROOT);
    unsetenv("KIV_TEST_MARK_LIMIT");
    ASSERT_TRUE(started) << std::strerror(errno);
    ASSERT_TRUE(client.AddWatch(big, true, 1));
    ASSERT_TRUE(client.AddWatch(small, true, 2));
    WakeUp();

    // The tmpfs's root, mine, big and its hundred directories.
    std::vector<FSGrabMsg> got = Collect(10000, [](const std::vector<FSGrabMsg>& so) { return !so.empty(); });
    ASSERT_EQ(got.size(), 1u) << "no refusal of the big watch";
    ASSERT_TRUE(KivFileEvent::IsWatchRefusal(got[0]));
    KivFileEvent::WatchRefusal refusal = KivFileEvent::ReadWatchRefusal(got[0]);
    EXPECT_EQ(refusal.watch.cookie, 1u);
    EXPECT_NE(refusal.reason.find("the watch needs 103 while 60 of 60 are left"), std::string::npos) << refusal.reason;

    const std::string created = small + "/0/f";
    ASSERT_GT(KivTest::RunAsNobody([&] {
                  if (!KivTest::WriteFile(created, "")) return false;
                  for (int i = 0; i < 60; ++i)
                      if (mkdir((small + "/more" + std::to_string(i)).c_str(), 0755) != 0) return false;
                  return true;
              }),
              0);
    const std::string last = small + "/more59";
    got = Collect(10000, [&](const std::vector<FSGrabMsg>& so) { return Has(so, KivFileEvent::DirCreated, last); });
    EXPECT_TRUE(Has(got, KivFileEvent::FileCreated, created));
    size_t made = 0, unheard = 0;
    for (const FSGrabMsg& msg : got) {
        EXPECT_NE(msg.event, KivFileEvent::EventsDropped);
        made += msg.event == KivFileEvent::DirCreated;
        if (!KivFileEvent::IsUnheardDirectory(msg)) continue;
        ++unheard;
        EXPECT_NE(KivFileEvent::ReadUnheardDirectory(msg).reason.find("marks are used up"), std::string::npos);
    }
    // Each is told as made; those past the limit, about a dozen, also unheard.
    EXPECT_EQ(made, 60u);
    EXPECT_GT(unheard, 0u);
    EXPECT_LT(unheard, 20u);
}

}  // namespace
