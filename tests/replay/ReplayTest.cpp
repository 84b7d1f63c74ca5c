// The differential test: random scripts of file operations against the real
// grabber, the events replayed onto the tree as it was, and the result
// compared with the tree as it is. A few seeds of each kind of run here;
// bin/kiv_replay_seeds runs hundreds.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "NobodysTree.h"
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
           (info.param.backlogBytes >= 0 && !info.param.overflow ? "SmallBacklog" : "") +
           (info.param.withoutRoot ? "WithoutRoot" : "");
}

class Replay : public ::testing::TestWithParam<RunSettings> {};

TEST_P(Replay, RandomScriptsReplayToTheRealTree) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the grabber's fanotify marks need CAP_SYS_ADMIN";
    std::string error;
    ASSERT_TRUE(KivTest::EnterPrivateMountNamespace(error)) << error;
    const std::string grabber = GetParam().withoutRoot ? GRABBER_WITHOUT_ROOT : REAL_GRABBER;
    if (GetParam().withoutRoot) {
        std::string why = KivTest::WhyNobodyCannotRun(grabber);
        if (!why.empty()) GTEST_SKIP() << why;
    }
    for (uint64_t seed : {1, 2}) {
        RunSettings settings = GetParam();
        settings.seed = seed;
        RunResult result = KivReplay::Run(settings, grabber);
        // A loss is judged up to the loss; that it happens is no fault.
        EXPECT_NE(result.verdict, Verdict::Differs) << result.report;
        // The small bound must be reached, or its kind tests nothing.
        if (settings.backlogBytes >= 0 && !settings.overflow) {
            EXPECT_EQ(result.verdict, Verdict::Dropped) << result.report;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, Replay, ::testing::ValuesIn(KindsOfRun()), KindName);
// An ordinary user's own tree, the grabber run as that user.
INSTANTIATE_TEST_SUITE_P(WithoutRoot, Replay, ::testing::ValuesIn(KindsOfRunWithoutRoot()), KindName);

// Scripts cut down (kiv_replay_seeds --minimize) from seeds that replayed
// wrong, each to what still showed its fault, run with the grabber stopped
// unless the fault needs it reading meanwhile. Each must replay to the real
// tree, or tell a loss before its first wrong record.
struct CutDownScript {
    const char* fault;
    Script script;
    bool directoryMarks = false;  // the grabber marks directories, not the filesystem
    bool fullSpeed = false;       // the grabber reads meanwhile rather than stopped
};

// `count` directories, each made, then renamed while another thread fills it.
Script MadeAndFilled(int count) {
    Script script{{"d W/w0", "d O/o0"}, {{}}};
    for (int i = 0; i < count; ++i) {
        std::string made = "W/w0/p" + std::to_string(i);
        script.writers[0].push_back({Action::MakeDirectory, made, ""});
        script.writers[0].push_back({Action::RenameWhileFilling, made, "W/w0/q" + std::to_string(i), 6 * i});
    }
    return script;
}

std::vector<CutDownScript> ScriptsCutDown() {
    using A = Action;
    return {
        // The name a tree told whole had in its first place was later taken
        // by a file, which read as the end of that tree: what came into it
        // after it had moved on (the fills) was left out.
        {"a directory told whole that moved on is not lost by the name it left",
         {{"d W/w0", "d O/o0", "d W/w0/p0", "d W/w0/p1", "d W/w0/p0/a", "d O/o0/a"},
          {{{A::RenameWhileFilling, "W/w0/p1", "W/w0/p2", 0},
            {A::MoveIn, "W/w0/p0/a/p3", "O/o0/a"},
            {A::MakeDirectory, "W/w0/p0/a/p3/p4", ""},
            {A::RenameWhileFilling, "W/w0/p0", "W/w0/p5", 6},
            {A::MoveOut, "W/w0/p5/a/p3", "O/o0/p6"},
            {A::Exchange, "W/w0/p5", "W/w0/p2"},
            {A::ExchangeWithOutside, "W/w0/p2/fill9", "O/o0/p6/p4"},
            {A::MakeDirectory, "W/w0/p2/fill9/b", ""},
            {A::RenameWhileFilling, "W/w0/p2/fill9/b", "W/w0/p2/fill9/p2", 36}}}}},
        // A write through a name that looks like the kernel's for a file
        // without one waits for what follows; it came out into a tree told
        // whole, where the reader had no such file.
        {"a write waiting on its name is told only to a file the reader holds",
         {{"d W/w0", "d O/o0", "d W/w0/p", "d W/w0/c", "f W/w0/c/#6889491", "f O/o0/f"},
          {{{A::Write, "W/w0/c/#6889491", ""},
            {A::Exchange, "W/w0/p", "W/w0/c"},
            {A::MoveIn, "W/w0/p/g", "O/o0/f"},
            {A::Exchange, "W/w0/p/#6889491", "W/w0/p/g"},
            {A::Unlink, "W/w0/p/#6889491", ""}}}}},
        // The kernel merges the third rename of `a` into the first, so the
        // removal comes from a name the stream never gave it; that `a` had
        // arrived (told whole) hid the merge.
        {"a merged rename of a directory told whole is a loss",
         {{"d W/w0", "d O/o0", "d W/w0/p0", "d W/w0/p1", "d O/o0/b"},
          {{{A::MoveIn, "W/w0/p1/a", "O/o0/b"},
            {A::RenameThereAndBack, "W/w0/p1/a", "W/w0/p1/p2"},
            {A::Exchange, "W/w0/p1", "W/w0/p0"},
            {A::RemoveDirectory, "W/w0/p0/p2", ""}}}}},
        // `p0` is merged back to where it was; a file is made at its name
        // and much later an exchange shows the places wrong. The loss was
        // told there, after the wrong records made since `p0` moved.
        {"what was written since a merged rename is taken back with the loss",
         {{"d W/w0", "d O/o0", "d W/w0/p0", "d W/w0/p0/p1", "d W/w0/p0/p2", "d W/w0/p0/p1/b", "d W/w0/p0/b",
           "d W/w0/p0/p2/p3", "f W/w0/p0/p2/p3/p4", "d O/o0/p3", "f O/o0/p3/p0"},
          {{{A::ExchangeWithOutside, "W/w0/p0/p1", "O/o0/p3/p0"},
            {A::RenameThereAndBack, "W/w0/p0", "W/w0/p4"},
            {A::RenameWhileFilling, "W/w0/p4/b", "W/w0/p4/p5", 6},
            {A::Rename, "W/w0/p4/p2/p3/p4", "W/w0/p4/p5/p6"},
            {A::MoveIn, "W/w0/p2", "O/o0/p3/p0"},
            {A::RenameWhileFilling, "W/w0/p2/b", "W/w0/p2/p7", 24},
            {A::Exchange, "W/w0/p2", "W/w0/p4/p5/p6"},
            {A::RenameWhileFilling, "W/w0/p4/p5", "W/w0/p4/p8", 30},
            {A::RenameWhileFilling, "W/w0/p4/p8/p6/p7", "W/w0/p4/p8/p6/c", 36},
            {A::CreateFile, "W/w0/p0", ""},
            {A::CreateFile, "W/w0/p4/p8/p6/c/p1", ""},
            {A::RenameWhileFilling, "W/w0/p4/p8/p6/c", "W/w0/p4/p8/p6/p0", 48},
            {A::Exchange, "W/w0/p4/p8/p6/p0/p1", "W/w0/p0"}}}}},
        // Under directory marks `fill2` is exchanged in from outside and
        // walked; a directory then moved into its tree, out past a directory
        // without a mark, and back in to where that walk had found it, read
        // as moved out for good.
        {"a directory moved out that a walk since found inside is not sure to have left",
         {{"d W/w0", "d O/o0", "d W/w0/p0", "d W/w0/p1", "d W/w0/p0/b", "d W/w0/p1/p2", "d O/o0/p2", "d O/o0/p2/p3",
           "d O/o0/p2/p3/p4"},
          {{{A::RenameWhileFilling, "W/w0/p0/b", "W/w0/p0/p5"},
            {A::RenameWhileFilling, "W/w0/p1", "W/w0/c", 6},
            {A::ExchangeWithOutside, "W/w0/p0/p5/fill2", "O/o0/p2/p3/p4"},
            {A::MakeDirectory, "W/w0/p0/p5/fill2/p4", ""},
            {A::RenameWhileFilling, "W/w0/p0/p5", "W/w0/p0/p6", 24},
            {A::MakeDirectory, "W/w0/c/p2/p7", ""},
            {A::RenameWhileFilling, "W/w0/p0/p6/fill2/p4", "W/w0/p0/p6/fill2/p7", 30},
            {A::RenameWhileFilling, "W/w0/c/p2/p7", "W/w0/c/p2/p3", 36},
            {A::RenameWhileFilling, "W/w0/p0/p6/fill2/p7", "W/w0/p0/p6/fill2/p1", 42},
            {A::RenameWhileFilling, "W/w0/c/p2", "W/w0/c/c", 48},
            {A::RenameWhileFilling, "W/w0/c/c/p3", "W/w0/c/c/p0", 54},
            {A::RenameWhileFilling, "W/w0/p0/p6/fill2", "W/w0/p0/p6/p5", 60},
            {A::RenameWhileFilling, "W/w0/p0/p6/p5/p1", "W/w0/p0/p6/p5/p4", 66},
            {A::RenameWhileFilling, "W/w0/c/c", "W/w0/c/p7", 72},
            {A::Exchange, "W/w0/c/p7/p0", "W/w0/p0/p6/p5/p4/fill47"}}}},
         true},
        // A directory made and renamed while another thread fills it, again
        // and again: on btrfs a file made between the walk's open of the
        // directory and its mark was neither heard nor listed.
        {"a file made in a directory just as its walk marks it is heard or listed", MadeAndFilled(40), true, true},
    };
}

class CutDownScripts : public ::testing::TestWithParam<KivTest::FilesystemKind> {};

TEST_P(CutDownScripts, ReplayToTheRealTree) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the grabber's fanotify marks need CAP_SYS_ADMIN";
    std::string error;
    ASSERT_TRUE(KivTest::EnterPrivateMountNamespace(error)) << error;
    for (const CutDownScript& known : ScriptsCutDown()) {
        SCOPED_TRACE(known.fault);
        RunSettings settings;
        settings.filesystem = GetParam();
        settings.paused = !known.fullSpeed;
        // The grabber takes it from the environment it starts with.
        if (known.directoryMarks) setenv("KIVFILEEVENT_MARKS", "directories", 1);
        RunResult result = KivReplay::RunScript(settings, known.script, REAL_GRABBER);
        unsetenv("KIVFILEEVENT_MARKS");
        EXPECT_FALSE(result.scriptFailed) << result.report;
        EXPECT_NE(result.verdict, Verdict::Differs) << result.report;
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, CutDownScripts,
                         ::testing::Values(KivTest::FilesystemKind::Tmpfs, KivTest::FilesystemKind::Ext4,
                                           KivTest::FilesystemKind::BtrfsSubvolume),
                         [](const ::testing::TestParamInfo<KivTest::FilesystemKind>& kind) {
                             return KivTest::FilesystemKindName(kind.param);
                         });

// A tree moved in is walked as it is when the move is read; the events
// queued behind the move while the grabber was stopped, more than a bounded
// queue holds (16,384), are older than the walk, and all held behind it. The
// last of them contradict what it found: directories renamed after a file
// was made in them, a name made again after its directory moved on, files
// made and removed, a directory emptied and removed.
Script LongQueueBehindAMoveIn() {
    using A = Action;
    Script script;
    script.before = {"d W/w0",       "d O/o0",         "f W/w0/n0",     "d O/o0/t",
                     "d O/o0/t/old", "f O/o0/t/old/a", "d O/o0/t/gone", "f O/o0/t/gone/b"};
    std::vector<Operation> ops = {{A::MoveIn, "W/w0/t", "O/o0/t"}};
    // One file renamed on and on: an event each, none merged into another.
    for (int i = 0; i < 20000; ++i)
        ops.push_back({A::Rename, "W/w0/n" + std::to_string(i), "W/w0/n" + std::to_string(i + 1)});
    std::vector<Operation> contradicting = {
        {A::MakeDirectory, "W/w0/t/d2", ""},     {A::CreateFile, "W/w0/t/d2/f", ""},
        {A::Rename, "W/w0/t/d2", "W/w0/t/d3"},   {A::MakeDirectory, "W/w0/t/x", ""},
        {A::CreateFile, "W/w0/t/x/g", ""},       {A::Rename, "W/w0/t/x", "W/w0/t/y"},
        {A::MakeDirectory, "W/w0/t/x", ""},      {A::CreateFile, "W/w0/t/x/h", ""},
        {A::CreateFile, "W/w0/t/tmp", ""},       {A::Unlink, "W/w0/t/tmp", ""},
        {A::Rename, "W/w0/t/old", "W/w0/t/new"}, {A::CreateFile, "W/w0/t/new/k", ""},
        {A::Unlink, "W/w0/t/gone/b", ""},        {A::RemoveDirectory, "W/w0/t/gone", ""},
    };
    ops.insert(ops.end(), contradicting.begin(), contradicting.end());
    script.writers.push_back(std::move(ops));
    return script;
}

class LongQueueBehindAWalk : public ::testing::TestWithParam<KivTest::FilesystemKind> {};

TEST_P(LongQueueBehindAWalk, ReplaysToTheRealTree) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the grabber's fanotify marks need CAP_SYS_ADMIN";
    std::string error;
    ASSERT_TRUE(KivTest::EnterPrivateMountNamespace(error)) << error;
    RunSettings settings;
    settings.filesystem = GetParam();
    settings.paused = true;
    RunResult result = KivReplay::RunScript(settings, LongQueueBehindAMoveIn(), REAL_GRABBER);
    EXPECT_FALSE(result.scriptFailed) << result.report;
    // Nothing was lost: a loss here would be one the grabber made up.
    EXPECT_EQ(result.verdict, Verdict::Same) << result.report;
}

INSTANTIATE_TEST_SUITE_P(Kinds, LongQueueBehindAWalk,
                         ::testing::Values(KivTest::FilesystemKind::Tmpfs, KivTest::FilesystemKind::Ext4),
                         [](const ::testing::TestParamInfo<KivTest::FilesystemKind>& kind) {
                             return KivTest::FilesystemKindName(kind.param);
                         });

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
