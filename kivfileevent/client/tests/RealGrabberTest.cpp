// The client with the real grabber on real file activity (needs root).

#include "GrabberClient.h"

#include <cerrno>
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
