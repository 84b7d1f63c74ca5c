#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <unistd.h>
#include <sys/resource.h>
#include <vector>

#include "GrabberUnderTest.h"
#include "ProcessIds.h"
#include "RunInChild.h"

namespace {

typedef std::vector<std::string> Lines;

constexpr int ENDSLEEP = 4;

// Sets the grabber's descriptor limit to 1. A grabber started by root gives
// up root, and a root without CAP_SYS_RESOURCE (as in some containers) may
// change only the limits of its own uid: then it is done as the grabber's
// user.
bool LowerDescriptorLimit(pid_t pid) {
    const auto lower = [pid] {
        rlimit limit;
        if (prlimit(pid, RLIMIT_NOFILE, nullptr, &limit) != 0) return false;
        limit.rlim_cur = 1;
        return prlimit(pid, RLIMIT_NOFILE, &limit, nullptr) == 0;
    };
    if (lower()) return true;
    if (errno != EPERM || geteuid() != 0) return false;
    uid_t uid = 0;
    gid_t gid = 0;
    if (!KivTest::IdsOfProcess(pid, uid, gid) || uid == 0) return false;
    return KivTest::RunInChild([&] { return setgid(gid) == 0 && setuid(uid) == 0 && lower(); }) > 0;
}

// poll() refuses more entries than the process may hold descriptors. With the
// limit lowered under it, the wait after the next message fails and ends the loop.
TEST(PollFailure, EndsTheLoopWithStatusZero) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer runtime needs free descriptors (leak check, memory probes) "
                    "and fails a process that has none";
#endif
    GrabberUnderTest grabber;
    ASSERT_TRUE(grabber.Started());
    ASSERT_TRUE(grabber.SendControl(ENDSLEEP));
    ASSERT_TRUE(grabber.Sync());
    // Lowered before the grabber is back in its wait, the limit would fail that
    // wait instead of the one after the next message.
    ASSERT_TRUE(grabber.WaitUntilPolling());

    ASSERT_TRUE(LowerDescriptorLimit(grabber.pid));
    ASSERT_TRUE(grabber.Sync(9));

    EXPECT_EQ(grabber.WaitForExit(), 0) << grabber.ErrorOutput();
    EXPECT_EQ(grabber.Transcript(), (Lines{"- received msg -- endsleep", "- received msg -- 77", "- received msg -- 9",
                                           "error in poll(): Invalid argument (22)"}));
}

// An error bit on a descriptor is reported on every turn and sets no flag;
// the loop goes on.
TEST(PollErrorBit, OnTheControlDescriptorIsReportedEachTurn) {
    LaunchOptions options;
    options.control = ControlSetup::DeadWriteEnd;
    GrabberUnderTest grabber(options);
    ASSERT_TRUE(grabber.Started());
    EXPECT_EQ(grabber.NextLine(), "poll() returned error for pipe fd");
    EXPECT_EQ(grabber.NextLine(), "poll() returned error for pipe fd");
    EXPECT_EQ(grabber.NextLine(), "poll() returned error for pipe fd");
    grabber.Kill();
}

// Asleep, the kernel descriptor is not waited on, so its error shows only
// once endsleep has come.
TEST(PollErrorBit, OnTheKernelDescriptorIsReportedEachTurnWhileAwake) {
    LaunchOptions options;
    options.device = DeviceSetup::DeadWriteEnd;
    GrabberUnderTest grabber(options);
    ASSERT_TRUE(grabber.Started());
    ASSERT_TRUE(grabber.Sync());
    ASSERT_TRUE(grabber.Sync());
    ASSERT_TRUE(grabber.SendControl(ENDSLEEP));
    EXPECT_EQ(grabber.NextLine(), "- received msg -- endsleep");
    EXPECT_EQ(grabber.NextLine(), "poll() returned error for fsevent fd");
    EXPECT_EQ(grabber.NextLine(), "poll() returned error for fsevent fd");
    grabber.Kill();
    const Lines transcript = grabber.Transcript();
    ASSERT_GE(transcript.size(), 2u);
    EXPECT_EQ(transcript[0], "- received msg -- 77");
    EXPECT_EQ(transcript[1], "- received msg -- 77");
}

}  // namespace
