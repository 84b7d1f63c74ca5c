// Resynchronisation with the real grabber on fanotify: a loss forced by
// pausing the grabber (or putting it to sleep) during a burst of changes,
// then every line the client delivers, applied in order to a listing of the
// trees as they were, must give the trees as they are: nothing missing, and
// nothing reported twice.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "EventLines.h"
#include "GrabberClient.h"
#include "GrabberOutput.h"
#include "PrivateFilesystems.h"
#include "RunInChild.h"
#include "ScratchFiles.h"

namespace KivFileEventTest {
namespace {

using KivFileEvent::GrabberClient;
using KivFileEvent::MessageWait;
using KivFileEvent::Rescan;
using KivTest::RunInChild;
using KivTest::WriteFile;

constexpr uint64_t kTreeCookie = 1;
constexpr uint64_t kFlatCookie = 2;

enum class Pause { Stopped, Asleep };

std::string PauseName(const ::testing::TestParamInfo<Pause>& info) {
    return info.param == Pause::Stopped ? "GrabberStopped" : "GrabberAsleep";
}

// What one watch's consumer holds: the listing it started from and the lines
// it was given, and how often each file was reported modified.
struct Consumer {
    std::string root;
    bool recursive = false;
    std::map<std::string, bool> listing;
    std::vector<std::string> lines;
    std::map<std::string, int> modified;
};

class ResyncAfterLoss : public ::testing::TestWithParam<Pause> {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root: the grabber's fanotify marks need CAP_SYS_ADMIN";
        std::string error;
        // The flood goes to a filesystem that no one else sees.
        ASSERT_TRUE(KivTest::EnterPrivateMountNamespace(error)) << error;
        tmpfs = std::make_unique<KivTest::PrivateTmpfs>();
        ASSERT_FALSE(tmpfs->path.empty());
        base = tmpfs->path;
        tree.root = base + "/tree";
        tree.recursive = true;
        flat.root = base + "/flat";
        ASSERT_EQ(mkdir((base + "/flood").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(tree.root.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(flat.root.c_str(), 0755), 0);
        std::vector<std::string> items;
        for (int d = 0; d < 8; ++d) {
            items.push_back("d d" + std::to_string(d));
            for (int f = 0; f < 20; ++f)
                items.push_back("f d" + std::to_string(d) + "/f" + std::to_string(f) + " initial");
        }
        ASSERT_TRUE(ResyncTest::MakeTree(tree.root, items));
        ASSERT_TRUE(ResyncTest::MakeTree(flat.root, {"d sub", "f sub/deep 1", "f top1 1", "f top2 2", "f top3 3"}));
        tree.listing = ResyncTest::Listing(tree.root, true);
        flat.listing = ResyncTest::Listing(flat.root, false);

        // A bound that the test's flood goes past, as the kernel's own queue
        // would without one.
        KivFileEvent::GrabberOptions options;
        options.backlogBytes = 1 << 20;
        ASSERT_TRUE(client.Start(REAL_GRABBER, options)) << std::strerror(errno);
        ASSERT_TRUE(client.AddWatch(tree.root, true, kTreeCookie, Rescan::AfterLoss));
        ASSERT_TRUE(client.AddWatch(flat.root, false, kFlatCookie, Rescan::AfterLoss));
        ASSERT_TRUE(client.Wake());
        ASSERT_TRUE(KivTest::WaitForOutputLine(client, "- received msg -- endsleep"));
    }

    // Changes in both watches, made by a child process; `round` keeps names apart.
    static bool Changes(const std::string& treeRoot, const std::string& flatRoot, int round) {
        const std::string r = std::to_string(round);
        auto at = [&](const std::string& name) { return treeRoot + "/" + name; };
        bool ok = true;
        for (int i = 0; i < 5; ++i) {
            const std::string n = std::to_string(i);
            ok = ok && WriteFile(at("d0/new" + r + "_" + n), "n");
            ok = ok &&
                 rename(at("d1/f" + std::to_string(i + 5 * round)).c_str(), at("d2/moved" + r + "_" + n).c_str()) == 0;
            ok = ok && WriteFile(at("d3/f" + std::to_string(i + 5 * round)), "+", O_WRONLY | O_APPEND);
            ok = ok && unlink(at("d4/f" + std::to_string(i + 5 * round)).c_str()) == 0;
        }
        ok = ok && mkdir(at("made" + r).c_str(), 0755) == 0 && WriteFile(at("made" + r + "/inside"), "i");
        ok = ok && rename(at("d" + std::to_string(5 + round)).c_str(), at("renamed" + r).c_str()) == 0;
        ok = ok && WriteFile(at("renamed" + r + "/f0"), "+", O_WRONLY | O_APPEND);
        ok = ok && WriteFile(flatRoot + "/top" + std::to_string(round + 1), "+", O_WRONLY | O_APPEND);
        ok = ok && WriteFile(flatRoot + "/new" + r, "n");
        ok = ok && WriteFile(flatRoot + "/sub/deeper" + r, "not reported");
        return ok;
    }

    // More changes than fanotify queues for one reader (16384).
    bool Flood() {
        std::string flood = base + "/flood";
        return RunInChild([&] {
                   for (int i = 0; i < 20000; ++i)
                       if (!WriteFile(flood + "/f" + std::to_string(i), "")) return false;
                   return true;
               }) > 0;
    }

    // Reads messages, handing each line to its consumer, until `done` holds
    // after one; false when that takes a minute or the messages end.
    template <class Done>
    bool ReadUntil(Done done) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            FSGrabMsg msg;
            MessageWait result = client.WaitForMessage(msg, 200);
            if (result == MessageWait::TimedOut) continue;
            if (result != MessageWait::Message) return false;
            Handle(msg);
            if (done(msg)) return true;
        }
        return false;
    }

    void Handle(const FSGrabMsg& msg) {
        if (msg.event == KivFileEvent::EventsDropped) {
            ++losses;
            rescanOpen = true;
            return;
        }
        if (msg.event == KivFileEvent::ResyncDone) {
            EXPECT_TRUE(rescanOpen) << "a resync done without a loss before it";
            rescanOpen = false;
            return;
        }
        if (msg.fromRescan) {
            EXPECT_TRUE(rescanOpen) << "a rescan line outside a rescan";
            ++rescanLines;
        }
        EXPECT_TRUE(msg.descriptor.cookie == kTreeCookie || msg.descriptor.cookie == kFlatCookie);
        Consumer& to = msg.descriptor.cookie == kTreeCookie ? tree : flat;
        to.lines.push_back(ResyncTest::Line(msg, to.root));
        if (msg.event == KivFileEvent::FileModified) ++to.modified[ResyncTest::Relative(to.root, msg.path)];
    }

    void ExpectConsumerMatches(Consumer& consumer, const std::vector<std::string>& modifiedOnce) {
        std::string why;
        EXPECT_TRUE(ResyncTest::Apply(consumer.listing, consumer.lines, why))
            << consumer.root << ": a line does not fit what came before it: '" << why << "'\n"
            << ::testing::PrintToString(consumer.lines);
        EXPECT_EQ(consumer.listing, ResyncTest::Listing(consumer.root, consumer.recursive))
            << consumer.root << ": the lines do not give the tree as it is\n"
            << ::testing::PrintToString(consumer.lines);
        for (const std::string& file : modifiedOnce)
            EXPECT_EQ(consumer.modified[file], 1) << consumer.root << ": " << file << " was modified once";
    }

    GrabberClient client;
    std::unique_ptr<KivTest::PrivateTmpfs> tmpfs;
    std::string base;
    Consumer tree;
    Consumer flat;
    int losses = 0;
    int rescanLines = 0;
    bool rescanOpen = false;
};

TEST_P(ResyncAfterLoss, TheDeliveredLinesGiveExactlyTheChangesMadeAcrossTheLoss) {
    const std::string treeRoot = tree.root;
    const std::string flatRoot = flat.root;
    if (GetParam() == Pause::Stopped) {
        ASSERT_EQ(kill(client.Pid(), SIGSTOP), 0);
    } else {
        ASSERT_TRUE(client.Sleep());
        ASSERT_TRUE(KivTest::WaitForOutputLine(client, "- received msg -- startsleep"));
    }
    // Changes queued before the flood reach the client as events; those
    // after it are lost, and only the rescan can tell them.
    ASSERT_GT(RunInChild([&] { return Changes(treeRoot, flatRoot, 0); }), 0);
    ASSERT_TRUE(Flood());
    ASSERT_GT(RunInChild([&] { return Changes(treeRoot, flatRoot, 1); }), 0);
    if (GetParam() == Pause::Stopped) {
        ASSERT_EQ(kill(client.Pid(), SIGCONT), 0);
    } else {
        ASSERT_TRUE(client.Wake());
    }
    // The client starts its rescan with the next read after the dropped
    // line: changes made now come as events after the loss and are seen by
    // the rescan as well.
    ASSERT_TRUE(ReadUntil([](const FSGrabMsg& msg) { return msg.event == KivFileEvent::EventsDropped; }))
        << "no loss was reported";
    ASSERT_GT(RunInChild([&] { return Changes(treeRoot, flatRoot, 2); }), 0);
    ASSERT_TRUE(ReadUntil([](const FSGrabMsg& msg) { return msg.event == KivFileEvent::ResyncDone; }))
        << "the rescan did not end";
    // Made after the rescan, the barrier comes after every event that was
    // held during it (or, should there be another loss, from its rescan).
    ASSERT_GT(RunInChild([&] { return WriteFile(treeRoot + "/barrier", "b"); }), 0);
    bool barrierSeen = false;
    ASSERT_TRUE(ReadUntil([&](const FSGrabMsg& msg) {
        barrierSeen = barrierSeen || msg.path == treeRoot + "/barrier";
        return barrierSeen && !rescanOpen;
    })) << "the barrier's creation never came";
    EXPECT_GE(losses, 1);
    EXPECT_GT(rescanLines, 0) << "the changes after the flood were lost, so the rescan has to report them";

    std::vector<std::string> modifiedTree;
    for (int round = 0; round < 3; ++round)
        for (int i = 0; i < 5; ++i) modifiedTree.push_back("d3/f" + std::to_string(i + 5 * round));
    ExpectConsumerMatches(tree, modifiedTree);
    ExpectConsumerMatches(flat, {"top1", "top2", "top3"});
}

INSTANTIATE_TEST_SUITE_P(Paused, ResyncAfterLoss, ::testing::Values(Pause::Stopped, Pause::Asleep), PauseName);

}  // namespace
}  // namespace KivFileEventTest
