// The client driving the real grabber loop: its test twin, which reads
// kernel records from a pipe the test writes instead of from the kernel.

#include "GrabberClient.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ClientTestSupport.h"
#include "DevicePipe.h"
#include "RecordBatch.h"

namespace {

using KivFileEvent::DevicePipe;
using KivFileEvent::FSE_CONTENT_MODIFIED;
using KivFileEvent::FSE_CREATE_DIR;
using KivFileEvent::FSE_CREATE_FILE;
using KivFileEvent::FSE_DELETE;
using KivFileEvent::FSE_EVENTS_DROPPED;
using KivFileEvent::FSE_RENAME;
using KivFileEvent::GrabberClient;
using KivFileEvent::MessageWait;

// Builds equal descriptors from equal arguments, so a test can add a watch and later remove that
// very watch by repeating the call. The cookie is what the tests compare to tell which watch an
// event was matched to.
KivFileEvent::PathDescriptor Watch(const std::wstring& path, bool recursive, uint64_t cookie) {
    KivFileEvent::PathDescriptor watch;
    watch.path = path;
    watch.recursive = recursive;
    watch.cookie = cookie;
    return watch;
}

class GrabberLoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The read end has to stay open until Start has launched the twin, which inherits it;
        // closed earlier, the twin would find no device. A failed assertion here keeps the test
        // body from running.
        ASSERT_TRUE(device.ok());
        ASSERT_TRUE(client.Start(GRABBER_TWIN));
        device.CloseReadEnd();
    }

    // The next message, or a failure when none comes within five seconds.
    FSGrabMsg Next() {
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value. After a failure the caller still gets msg and goes on comparing it.
        FSGrabMsg msg;
        EXPECT_EQ(client.WaitForMessage(msg, 5000), MessageWait::Message);
        return msg;
    }

    // Nothing arrives; a short wait, as the grabber answers at once when it reads.
    void ExpectQuiet() {
        // Only TimedOut passes, so a grabber that has ended fails here just as an unexpected
        // message does. Each passing call costs the full 300 ms.
        FSGrabMsg msg;
        EXPECT_EQ(client.WaitForMessage(msg, 300), MessageWait::TimedOut) << "got " << msg.path;
    }

    // Members are destroyed in reverse order, so the client goes first, while the pipe's write end
    // is still open.
    DevicePipe device;
    GrabberClient client;
};

TEST_F(GrabberLoopTest, WatchedEventsComeBackWithTheirWatchInRecordOrder) {
    ASSERT_TRUE(client.AddWatch(Watch(L"/w", false, 5)));
    ASSERT_TRUE(client.AddWatch(Watch(L"/deep", true, 6)));
    ASSERT_TRUE(client.Wake());
    // One batch of seven records that should give six messages: /elsewhere/b lies under neither
    // watch. /deep/x/y is two levels below its watch, so it matches only because that watch is
    // recursive.
    ASSERT_TRUE(device.Write(
        KernelRecord(FSE_CREATE_FILE, false, "/w/a") + KernelRecord(FSE_CREATE_FILE, false, "/elsewhere/b") +
        KernelRecord(FSE_CONTENT_MODIFIED, false, "/w/a") + KernelRecord(FSE_RENAME, false, "/w/a", "/w/b") +
        KernelRecord(FSE_CREATE_DIR, true, "/deep/x/y") + KernelRecord(FSE_DELETE, true, "/deep/x/y") +
        KernelRecord(FSE_EVENTS_DROPPED, false, "")));
    struct Expected {
        KivFileEvent::EventType event;
        std::string path;
        std::string newPath;
        uint64_t cookie;
    };
    // The dropped-events message belongs to no watch: it is expected with empty paths and the
    // cookie 0xFFF instead of 5 or 6.
    const std::vector<Expected> expected = {
        {KivFileEvent::FileCreated, "/w/a", "", 5},     {KivFileEvent::FileModified, "/w/a", "", 5},
        {KivFileEvent::FileRenamed, "/w/a", "/w/b", 5}, {KivFileEvent::DirCreated, "/deep/x/y", "", 6},
        {KivFileEvent::DirDeleted, "/deep/x/y", "", 6}, {KivFileEvent::EventsDropped, "", "", 0xFFF},
    };
    for (const Expected& e : expected) {
        FSGrabMsg msg = Next();
        EXPECT_EQ(msg.type, MsgType::FileEvent);
        EXPECT_EQ(msg.event, e.event) << e.path;
        EXPECT_EQ(msg.path, e.path);
        EXPECT_EQ(msg.newPath, e.newPath);
        EXPECT_EQ(msg.descriptor.cookie, e.cookie) << e.path;
    }
    // Catches a surplus message after the sixth, which the loop above would not read.
    ExpectQuiet();
}

TEST_F(GrabberLoopTest, SleepWakeAndRemoveReachTheGrabber) {
    ASSERT_TRUE(client.AddWatch(Watch(L"/w", false, 5)));
    // It starts asleep: records wait until the wake.
    ASSERT_TRUE(device.Write(KernelRecord(FSE_CREATE_FILE, false, "/w/early")));
    ExpectQuiet();
    ASSERT_TRUE(client.Wake());
    EXPECT_EQ(Next().path, "/w/early");

    ASSERT_TRUE(client.Sleep());
    ASSERT_TRUE(device.Write(KernelRecord(FSE_CREATE_FILE, false, "/w/while-asleep")));
    ExpectQuiet();
    ASSERT_TRUE(client.Wake());
    EXPECT_EQ(Next().path, "/w/while-asleep");

    // Removal needs the very watch: a different cookie removes nothing.
    ASSERT_TRUE(client.RemoveWatch(Watch(L"/w", false, 6)));
    // RemoveWatch returned true although no watch has cookie 6, so its result does not tell
    // whether anything was removed. Only a further record shows that the watch is still there.
    ASSERT_TRUE(device.Write(KernelRecord(FSE_CREATE_FILE, false, "/w/still")));
    EXPECT_EQ(Next().path, "/w/still");
    ASSERT_TRUE(client.RemoveWatch(Watch(L"/w", false, 5)));
    ASSERT_TRUE(device.Write(KernelRecord(FSE_CREATE_FILE, false, "/w/gone")));
    ExpectQuiet();
}

TEST_F(GrabberLoopTest, QuitEndsItCleanlyAndItsOwnLinesTellWhatItReceived) {
    ASSERT_TRUE(client.AddWatch(Watch(L"/w", false, 5)));
    ASSERT_TRUE(client.Wake());
    ASSERT_TRUE(client.Quit());
    FSGrabMsg msg;
    EXPECT_EQ(client.WaitForMessage(msg, 5000), MessageWait::Ended);
    // The limit of 4 is one above the three lines expected, so a stray extra line would make the
    // vectors differ. The lines also show that the control messages were taken in the order sent;
    // endsleep is the one Wake causes.
    EXPECT_EQ(
        CollectLines(client, ClientStream::Output, 4),
        (std::vector<std::string>{"- received msg -- adddir", "- received msg -- endsleep", "- received msg -- quit"}));
    KivFileEvent::GrabberEnd end = client.Finish();
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.exitStatus, 0);
}

// A plain TEST without the fixture: no DevicePipe exists, so the twin inherits no device to read
// from.
TEST(GrabberLoopDeviceTest, WithoutTheDeviceTheGrabberSaysSoAndEndsWith255) {
    GrabberClient client;
    ASSERT_TRUE(client.Start(GRABBER_TWIN));
    FSGrabMsg msg;
    EXPECT_EQ(client.WaitForMessage(msg, 5000), MessageWait::Ended);
    // The complaint is expected on standard output, and as the only line there.
    EXPECT_EQ(CollectLines(client, ClientStream::Output, 2),
              (std::vector<std::string>{"Could not open '/dev/fsevents' without root rights. Disabled file events."}));
    KivFileEvent::GrabberEnd end = client.Finish();
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.exitStatus, 255);
}

}  // namespace
