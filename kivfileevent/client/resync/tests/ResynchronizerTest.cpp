// The resynchronizer fed with messages as the grabber would send them about
// real changes of a real directory: events kept current in the snapshot,
// rescans after a loss, and the events that arrive during a rescan.
#include "Resynchronizer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "EventLines.h"
#include "RunInChild.h"
#include "ScratchFiles.h"
#include "StringConversions.h"

namespace {

using KivFileEvent::PathDescriptor;
using KivFileEvent::Resynchronizer;
using ResyncTest::MakeTree;

class ResynchronizerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path.empty());
        watch.path = quokka::Utilities::convertUtf8ToWideString(dir.path);
        watch.recursive = true;
        watch.cookie = 7;
    }

    std::string At(const std::string& name) const { return dir.path + "/" + name; }

    // The grabber's message for a change below the watch.
    FSGrabMsg Event(KivFileEvent::EventType event, const std::string& name, const std::string& newName = "") const {
        return FSGrabMsg(event, watch, At(name), newName.empty() ? std::string() : At(newName));
    }

    void Dropped() { resync.Take(FSGrabMsg(KivFileEvent::EventsDropped, PathDescriptor(), "", "")); }

    // Runs a rescan under way to its end.
    void FinishRescan() {
        for (int step = 0; resync.Rescanning() && step < 1000; ++step) resync.Step();
        ASSERT_FALSE(resync.Rescanning());
    }

    std::vector<std::string> Output() {
        std::vector<std::string> lines;
        FSGrabMsg msg;
        while (resync.Next(msg)) {
            std::string line = ResyncTest::Line(msg, dir.path);
            bool marked = msg.event != KivFileEvent::EventsDropped && msg.event != KivFileEvent::ResyncDone;
            if (marked && msg.fromRescan) line += " (rescan)";
            lines.push_back(line);
        }
        return lines;
    }

    KivTest::TempDir dir;
    PathDescriptor watch;
    Resynchronizer resync;
};

TEST_F(ResynchronizerTest, EventsKeepTheSnapshotCurrentSoThatALossWithoutChangesReportsNothing) {
    ASSERT_TRUE(MakeTree(dir.path, {"d a", "f a/x 1", "f m 2"}));
    resync.AddWatch(watch, true);
    EXPECT_EQ(resync.Entries(), 3u);

    KivTest::WriteFile(At("new"), "n");
    resync.Take(Event(KivFileEvent::FileCreated, "new"));
    KivTest::WriteFile(At("m"), "grown", O_WRONLY | O_APPEND);
    resync.Take(Event(KivFileEvent::FileModified, "m"));
    ASSERT_EQ(rename(At("a").c_str(), At("b").c_str()), 0);
    resync.Take(Event(KivFileEvent::DirRenamed, "a", "b"));
    ASSERT_EQ(mkdir(At("c").c_str(), 0755), 0);
    KivTest::WriteFile(At("c/in"), "i");
    resync.Take(Event(KivFileEvent::DirCreated, "c"));
    resync.Take(Event(KivFileEvent::FileCreated, "c/in"));
    unlink(At("b/x").c_str());
    resync.Take(Event(KivFileEvent::FileDeleted, "b/x"));
    EXPECT_EQ(Output(), (std::vector<std::string>{"created new", "modified m", "renamed dir a -> b", "created dir c",
                                                  "created c/in", "deleted b/x"}));

    Dropped();
    FinishRescan();
    EXPECT_EQ(Output(), (std::vector<std::string>{"dropped", "resync done"}));
}

// The snapshot learns only what the consumer was told: a directory whose
// creation arrives late, by when it holds more than its events told, is
// added empty, so that what came during a loss is found by the rescan.
TEST_F(ResynchronizerTest, ADirectoryCreatedLateHoldsOnlyWhatItsEventsToldSoTheRescanFindsTheRest) {
    resync.AddWatch(watch, true);
    ASSERT_TRUE(MakeTree(dir.path, {"d n0", "f n0/a 1", "d n0/deep", "f n0/deep/g0 0", "f n0/deep/g1 1"}));
    resync.Take(Event(KivFileEvent::DirCreated, "n0"));
    resync.Take(Event(KivFileEvent::FileCreated, "n0/a"));
    // Lost: deep and its files.
    Dropped();
    FinishRescan();
    std::vector<std::string> lines = Output();
    EXPECT_EQ(ResyncTest::Sorted(lines),
              ResyncTest::Sorted({"created dir n0", "created n0/a", "dropped", "created dir n0/deep (rescan)",
                                  "created n0/deep/g0 (rescan)", "created n0/deep/g1 (rescan)", "resync done"}));
}

// Where the upkeep has to read the disk itself, it says what it found.
TEST_F(ResynchronizerTest, WhatTheUpkeepReadsOfItselfIsReportedAsFoundByARescan) {
    ASSERT_TRUE(MakeTree(dir.path, {"d seen"}));
    resync.AddWatch(watch, true);
    // Made while events were lost; the rescan has not met them.
    ASSERT_TRUE(MakeTree(dir.path, {"d p", "d p/q", "f p/q/r 1", "d p/s", "f p/s/t 1"}));
    ASSERT_EQ(rename(At("p/s").c_str(), At("seen/s").c_str()), 0);
    resync.Take(Event(KivFileEvent::FileCreated, "p/q/r"));
    resync.Take(Event(KivFileEvent::DirRenamed, "p/s", "seen/s"));
    // p is known by now and never held s: for this consumer s appears, with what it holds.
    EXPECT_EQ(Output(), (std::vector<std::string>{"created dir p (rescan)", "created dir p/q (rescan)", "created p/q/r",
                                                  "created dir seen/s", "created seen/s/t (rescan)"}));
}

TEST_F(ResynchronizerTest, ChangesLostAreReportedAfterTheDroppedLineAndEventsMeanwhileAreNotRepeated) {
    ASSERT_TRUE(MakeTree(dir.path, {"d a", "f a/gone 1", "f grows 2", "f old 3", "f plain 4", "f later 5"}));
    resync.AddWatch(watch, true);

    // Lost: no events.
    unlink(At("a/gone").c_str());
    KivTest::WriteFile(At("lost"), "l");
    Dropped();
    ASSERT_TRUE(resync.Rescanning());
    // Made after the loss but before the rescan reads them: both an event and
    // the rescan see them.
    KivTest::WriteFile(At("grows"), "more", O_WRONLY | O_APPEND);
    resync.Take(Event(KivFileEvent::FileModified, "grows"));
    ASSERT_EQ(rename(At("old").c_str(), At("renamed").c_str()), 0);
    resync.Take(Event(KivFileEvent::FileRenamed, "old", "renamed"));
    KivTest::WriteFile(At("seen"), "s");
    resync.Take(Event(KivFileEvent::FileCreated, "seen"));
    unlink(At("plain").c_str());
    resync.Take(Event(KivFileEvent::FileDeleted, "plain"));
    EXPECT_EQ(Output(), std::vector<std::string>{"dropped"}) << "events wait for the rescan";
    FinishRescan();
    // After the rescan has read it: only the event tells.
    KivTest::WriteFile(At("later"), "after", O_WRONLY | O_APPEND);
    resync.Take(Event(KivFileEvent::FileModified, "later"));

    std::vector<std::string> lines = Output();
    std::vector<std::string> expected = {
        "modified grows (rescan)", "created lost (rescan)",  "created seen (rescan)", "renamed old -> renamed (rescan)",
        "deleted a/gone (rescan)", "deleted plain (rescan)", "resync done",           "modified later"};
    std::sort(lines.begin(), lines.begin() + 6);
    std::sort(expected.begin(), expected.begin() + 6);
    EXPECT_EQ(lines, expected);
}

TEST_F(ResynchronizerTest, ARenameTheRescanDidNotSeeAtEitherEndBecomesACreation) {
    ASSERT_TRUE(MakeTree(dir.path, {"d a", "d b", "f a/f 1"}));
    resync.AddWatch(watch, true);
    Dropped();
    // The rescan is told of a move it could not have seen whole: a/f left
    // before a was read and reached b/f after b was read.
    ASSERT_EQ(rename(At("a/f").c_str(), At("b/f").c_str()), 0);
    resync.Take(Event(KivFileEvent::FileRenamed, "a/f", "b/f"));
    FinishRescan();
    Output();
    // What the consumer holds after the rescan: b/f. Taken once more, the
    // rename of an entry known at neither end reads as what it is to them.
    unlink(At("b/f").c_str());
    KivTest::WriteFile(At("a/g"), "g");
    Dropped();
    FinishRescan();
    EXPECT_EQ(Output(),
              (std::vector<std::string>{"dropped", "created a/g (rescan)", "deleted b/f (rescan)", "resync done"}));
    ASSERT_EQ(rename(At("a/g").c_str(), At("b/g").c_str()), 0);
    resync.Take(Event(KivFileEvent::FileRenamed, "a/g", "b/g"));
    EXPECT_EQ(Output(), std::vector<std::string>{"renamed a/g -> b/g"});
}

TEST_F(ResynchronizerTest, ALossDuringARescanBringsAnotherAfterIt) {
    ASSERT_TRUE(MakeTree(dir.path, {"f one 1"}));
    resync.AddWatch(watch, true);
    KivTest::WriteFile(At("first"), "1");
    Dropped();
    // Lost while the first rescan runs: it may or may not have seen this.
    KivTest::WriteFile(At("second"), "2");
    Dropped();
    // Seen by the second rescan and told by an event as well.
    KivTest::WriteFile(At("third"), "3");
    resync.Take(Event(KivFileEvent::FileCreated, "third"));
    FinishRescan();
    std::vector<std::string> lines = Output();
    ASSERT_EQ(lines.size(), 7u) << ::testing::PrintToString(lines);
    EXPECT_EQ(
        ResyncTest::Sorted(std::vector<std::string>(lines.begin() + 1, lines.begin() + 4)),
        (std::vector<std::string>{"created first (rescan)", "created second (rescan)", "created third (rescan)"}));
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 4, lines.end()),
              (std::vector<std::string>{"resync done", "dropped", "resync done"}))
        << "the first rescan ran after all three were made";
}

TEST_F(ResynchronizerTest, OverlappingWatchesReportEachChangeOnceUnderTheFirst) {
    ASSERT_TRUE(MakeTree(dir.path, {"d inner", "f inner/x 1"}));
    PathDescriptor inner;
    inner.path = quokka::Utilities::convertUtf8ToWideString(At("inner"));
    inner.recursive = true;
    inner.cookie = 8;
    resync.AddWatch(watch, true);
    resync.AddWatch(inner, true);
    KivTest::WriteFile(At("inner/x"), "grown", O_WRONLY | O_APPEND);
    KivTest::WriteFile(At("inner/y"), "y");
    Dropped();
    FinishRescan();
    std::vector<FSGrabMsg> messages;
    FSGrabMsg msg;
    while (resync.Next(msg)) messages.push_back(msg);
    std::vector<std::string> lines = ResyncTest::Lines(messages, dir.path);
    ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
    EXPECT_EQ(ResyncTest::Sorted({lines[1], lines[2]}),
              (std::vector<std::string>{"created inner/y", "modified inner/x"}));
    EXPECT_EQ(lines[3], "resync done");
    EXPECT_EQ(messages[1].descriptor.cookie, 7u);
    EXPECT_EQ(messages[2].descriptor.cookie, 7u);
}

TEST_F(ResynchronizerTest, WatchesWithoutSnapshotPassEverythingThrough) {
    resync.AddWatch(watch, false);
    EXPECT_FALSE(resync.Active());
    Dropped();
    resync.Take(Event(KivFileEvent::FileDeleted, "never-there"));
    EXPECT_FALSE(resync.Rescanning());
    EXPECT_EQ(Output(), (std::vector<std::string>{"dropped", "deleted never-there"}));
}

// The steps of the reported attack, in one go by user nobody, who writes the
// tree: mkdir u/a/b; mv u/a u/a_old; ln -s <private directory> u/a. By the
// time the events are read, the path of "created dir u/a/b" leads into the
// private directory, whose names must never enter the snapshot, nor come out
// of a rescan.
TEST_F(ResynchronizerTest, AnEventsPathThroughALinkSwappedInReadsNothingOutsideTheTree) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to act as another user";
    KivTest::TempDir bob;
    ASSERT_TRUE(MakeTree(bob.path, {"d b", "f b/bob-private-diary.txt 1"}));
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
    ASSERT_TRUE(MakeTree(dir.path, {"d u"}));
    ASSERT_EQ(chown(At("u").c_str(), 65534, 65534), 0);
    resync.AddWatch(watch, true);
    ASSERT_NE(KivTest::RunInChild([&] {
                  return setgid(65534) == 0 && setuid(65534) == 0 && mkdir(At("u/a").c_str(), 0755) == 0 &&
                         mkdir(At("u/a/b").c_str(), 0755) == 0 &&
                         rename(At("u/a").c_str(), At("u/a_old").c_str()) == 0 &&
                         symlink(bob.path.c_str(), At("u/a").c_str()) == 0;
              }),
              -1);
    resync.Take(Event(KivFileEvent::DirCreated, "u/a"));
    resync.Take(Event(KivFileEvent::DirCreated, "u/a/b"));
    resync.Take(Event(KivFileEvent::DirRenamed, "u/a", "u/a_old"));
    resync.Take(Event(KivFileEvent::FileCreated, "u/a"));
    EXPECT_EQ(Output(), (std::vector<std::string>{"created dir u/a", "created dir u/a/b", "renamed dir u/a -> u/a_old",
                                                  "created u/a"}));
    Dropped();
    FinishRescan();
    for (const std::string& line : Output()) EXPECT_EQ(line.find("bob-private-diary"), std::string::npos) << line;
}

}  // namespace
