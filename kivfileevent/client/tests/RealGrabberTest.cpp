// The client with the real grabber on real file activity (needs root).

#include "GrabberClient.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ClientTestSupport.h"
#include "PrivateFilesystems.h"
#include "ScratchFiles.h"
#include "StringConversions.h"

namespace {

using KivFileEvent::GrabberClient;
using KivFileEvent::MessageWait;

// The directory is on a tmpfs that only this test and its grabber see, so
// that the rest of the machine's traffic stays out of the watch.
class RealGrabberTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root: the kernel's file events";
        std::string error;
        ASSERT_TRUE(KivTest::EnterPrivateMountNamespace(error)) << error;
        tmpfs = std::make_unique<KivTest::PrivateTmpfs>();
        ASSERT_FALSE(tmpfs->path.empty()) << "mount tmpfs: " << std::strerror(errno);
        scratch = std::make_unique<KivTest::TempDir>(tmpfs->path);
        dir = scratch->path;
        ASSERT_FALSE(dir.empty());
        ASSERT_TRUE(client.Start(REAL_GRABBER));
    }

    // Starts watching; skips when this machine has no event device for root either.
    bool Watch(bool recursive, uint64_t cookie) {
        KivFileEvent::PathDescriptor watch;
        watch.path = quokka::Utilities::convertUtf8ToWideString(dir);
        watch.recursive = recursive;
        watch.cookie = cookie;
        client.AddWatch(watch);
        client.Wake();
        // The grabber's own line says it is awake, and so its device exists.
        for (const std::string& line : CollectLines(client, ClientStream::Output, 2)) {
            if (line.find("/dev/fsevents") != std::string::npos || line.find("Error cloning") == 0) {
                return false;
            }
        }
        return true;
    }

    // The next message about `path`, skipping others (a write may be
    // reported twice). False when none came; that fails the test unless a
    // loss was reported first, as other processes' traffic may cause.
    bool NextAbout(const std::string& path, FSGrabMsg& msg) {
        bool lost = false;
        while (client.WaitForMessage(msg, 5000) == MessageWait::Message) {
            if (msg.path == path) {
                return true;
            }
            lost = lost || msg.event == KivFileEvent::EventsDropped;
        }
        if (!lost) {
            ADD_FAILURE() << "no message about " << path;
        }
        return false;
    }

    std::unique_ptr<KivTest::PrivateTmpfs> tmpfs;
    std::unique_ptr<KivTest::TempDir> scratch;
    std::string dir;
    GrabberClient client;  // ends before the directory goes
};

// A watch named as a user types it reaches the grabber as events name the
// directory: absolute, canonical, through links. One that can never report
// is refused with the reason; one not there yet is taken, and reports once
// it is.
TEST_F(RealGrabberTest, AWatchIsTakenByItsCanonicalPathOrRefusedWithTheReason) {
    for (const char* name : {"relative", "linked", "later-parent"})
        ASSERT_EQ(mkdir((dir + "/" + name).c_str(), 0755), 0);
    ASSERT_EQ(symlink("linked", (dir + "/link").c_str()), 0);
    ASSERT_TRUE(KivTest::WriteFile(dir + "/file", ""));
    struct Case {
        const char* given;    // relative to the working directory, dir
        std::string watched;  // the directory events name; empty: refused
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"relative", dir + "/relative", ""},
        {"./link/.", dir + "/linked", ""},
        {"later-parent//later/", dir + "/later-parent/later", ""},
        {"file", "", "it is not a directory"},
    };
    char previous[PATH_MAX];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    for (size_t i = 0; i < cases.size(); ++i) client.AddWatch(cases[i].given, false, 100 + i);
    ASSERT_EQ(chdir(previous), 0);
    if (!Watch(false, 99)) GTEST_SKIP() << "no kernel event device on this machine";

    FSGrabMsg msg;
    // The refusals come first: nothing has happened yet to report.
    for (size_t i = 0; i < cases.size(); ++i) {
        if (!cases[i].watched.empty()) continue;
        SCOPED_TRACE(cases[i].given);
        ASSERT_EQ(client.WaitForMessage(msg, 5000), MessageWait::Message);
        ASSERT_TRUE(KivFileEvent::IsWatchRefusal(msg));
        EXPECT_EQ(msg.descriptor.cookie, 100 + i);
        EXPECT_EQ(KivFileEvent::ReadWatchRefusal(msg).reason, cases[i].reason);
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        if (c.watched.empty()) continue;
        SCOPED_TRACE(c.given);
        ASSERT_EQ(mkdir(c.watched.c_str(), 0755) == 0 || errno == EEXIST, true);
        ASSERT_TRUE(KivTest::WriteFile(c.watched + "/f", ""));
        if (NextAbout(c.watched + "/f", msg)) {
            EXPECT_EQ(msg.descriptor.cookie, 100 + i);
            EXPECT_EQ(msg.descriptor.path, quokka::Utilities::convertUtf8ToWideString(c.watched));
        }
    }
}

TEST_F(RealGrabberTest, FileActivityArrivesAsMessagesOfTheWatch) {
    if (!Watch(true, 77)) GTEST_SKIP() << "no kernel event device on this machine";
    std::ofstream(dir + "/a.txt") << "x";
    FSGrabMsg msg;
    if (NextAbout(dir + "/a.txt", msg)) {
        EXPECT_EQ(msg.event, KivFileEvent::FileCreated);
        EXPECT_EQ(msg.descriptor.cookie, 77u);
        EXPECT_TRUE(msg.descriptor.recursive);
        EXPECT_EQ(msg.descriptor.path, quokka::Utilities::convertUtf8ToWideString(dir));
    }

    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
    if (NextAbout(dir + "/sub", msg)) {
        EXPECT_EQ(msg.event, KivFileEvent::DirCreated);
    }
    ASSERT_EQ(rename((dir + "/a.txt").c_str(), (dir + "/sub/b.txt").c_str()), 0);
    if (NextAbout(dir + "/a.txt", msg)) {
        EXPECT_EQ(msg.event, KivFileEvent::FileRenamed);
        EXPECT_EQ(msg.newPath, dir + "/sub/b.txt");
    }

    // Asleep, nothing is read; woken, what happened meanwhile comes.
    ASSERT_TRUE(client.Sleep());
    // Only once it has taken the startsleep is a change sure to find it asleep.
    EXPECT_EQ(CollectLines(client, ClientStream::Output, 1), std::vector<std::string>{"- received msg -- startsleep"});
    ASSERT_EQ(unlink((dir + "/sub/b.txt").c_str()), 0);
    EXPECT_EQ(client.WaitForMessage(msg, 300), MessageWait::TimedOut) << msg.path;
    ASSERT_TRUE(client.Wake());
    if (NextAbout(dir + "/sub/b.txt", msg)) {
        EXPECT_EQ(msg.event, KivFileEvent::FileDeleted);
    }

    ASSERT_TRUE(client.Quit());
    while (client.WaitForMessage(msg, 5000) == MessageWait::Message) {
    }
    KivFileEvent::GrabberEnd end = client.Finish();
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.exitStatus, 0);
}

}  // namespace
