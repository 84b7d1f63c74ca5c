// Every kind of filesystem either reports the changes made in a watched
// directory or is refused out loud: the real grabber, driven through the
// client, on a fresh filesystem of each kind this kernel has.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FSGrabMsg.h"
#include "GrabberClient.h"
#include "GrabberOutput.h"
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

}  // namespace
