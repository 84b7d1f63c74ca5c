// The differential test: random scripts of file operations against the real
// grabber, the events replayed onto the tree as it was, and the result
// compared with the tree as it is. A few seeds of each kind of run here;
// bin/kiv_replay_seeds runs hundreds.
#include <gtest/gtest.h>

#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "PrivateFilesystems.h"
#include "ReplayRun.h"

namespace KivReplay {

// How gtest names a kind of run: as Describe does, without the seed.
void PrintTo(const RunSettings& settings, std::ostream* out) {
    std::string text = Describe(settings);
    *out << text.substr(text.find(", ") + 2);
}

namespace {

std::string KindName(const ::testing::TestParamInfo<RunSettings>& info) {
    return KivTest::FilesystemKindName(info.param.filesystem) +
           (info.param.overflow ? "Overflow"
            : info.param.paused ? "Paused"
                                : "FullSpeed") +
           std::to_string(info.param.writers) + "Writers" +
           (info.param.backlogBytes >= 0 && !info.param.overflow ? "SmallBacklog" : "");
}

class Replay : public ::testing::TestWithParam<RunSettings> {};

TEST_P(Replay, RandomScriptsReplayToTheRealTree) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the grabber's fanotify marks need CAP_SYS_ADMIN";
    std::string error;
    ASSERT_TRUE(KivTest::EnterPrivateMountNamespace(error)) << error;
    for (uint64_t seed : {1, 2}) {
        RunSettings settings = GetParam();
        settings.seed = seed;
        RunResult result = KivReplay::Run(settings, REAL_GRABBER);
        // A loss is judged up to the loss; that it happens is no fault.
        EXPECT_NE(result.verdict, Verdict::Differs) << result.report;
        // The small bound must be reached, or its kind tests nothing.
        if (settings.backlogBytes >= 0 && !settings.overflow) {
            EXPECT_EQ(result.verdict, Verdict::Dropped) << result.report;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, Replay, ::testing::ValuesIn(KindsOfRun()), KindName);

// After a loss, while the grabber learns the tree again: what it reports
// from the loss on replays onto the tree as it was then.
class ReplayAfterLoss : public ::testing::TestWithParam<KivTest::FilesystemKind> {};

TEST_P(ReplayAfterLoss, WhatComesAfterALossReplaysToTheRealTree) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the grabber's fanotify marks need CAP_SYS_ADMIN";
    std::string error;
    ASSERT_TRUE(KivTest::EnterPrivateMountNamespace(error)) << error;
    for (int writers : {1, 4}) {
        RunSettings settings;
        settings.seed = 3;
        settings.filesystem = GetParam();
        settings.writers = writers;
        settings.afterLoss = true;
        RunResult result = KivReplay::Run(settings, REAL_GRABBER);
        EXPECT_NE(result.verdict, Verdict::Differs) << result.report;
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ReplayAfterLoss,
                         ::testing::Values(KivTest::FilesystemKind::Tmpfs, KivTest::FilesystemKind::Ext4),
                         [](const ::testing::TestParamInfo<KivTest::FilesystemKind>& kind) {
                             return KivTest::FilesystemKindName(kind.param);
                         });

}  // namespace
}  // namespace KivReplay
