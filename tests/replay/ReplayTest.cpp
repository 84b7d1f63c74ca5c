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

// Each kind of run: filesystem, grabber at full speed or stopped while the
// writers work, one writer or four at once.
std::vector<RunSettings> Kinds() {
    std::vector<RunSettings> kinds;
    for (Filesystem filesystem : {Filesystem::Tmpfs, Filesystem::Ext4})
        for (bool paused : {false, true})
            for (int writers : {1, 4}) {
                RunSettings settings;
                settings.filesystem = filesystem;
                settings.paused = paused;
                settings.writers = writers;
                kinds.push_back(settings);
            }
    return kinds;
}

std::string KindName(const ::testing::TestParamInfo<RunSettings>& info) {
    return std::string(info.param.filesystem == Filesystem::Tmpfs ? "Tmpfs" : "Ext4") +
           (info.param.paused ? "Paused" : "FullSpeed") + std::to_string(info.param.writers) + "Writers";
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
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, Replay, ::testing::ValuesIn(Kinds()), KindName);

}  // namespace
}  // namespace KivReplay
