// The client against a scripted stand-in for the grabber, which can do what
// the real one does only rarely: send messages of awkward lengths, garbage,
// die in different ways, or ignore quit.

#include "GrabberClient.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ClientTestSupport.h"
#include "KivCore.h"
#include "ScratchFiles.h"
#include "RunInChild.h"

namespace {

using KivFileEvent::GrabberClient;
using KivFileEvent::GrabberEnd;
using KivFileEvent::MessageWait;

bool Command(GrabberClient& client, const std::wstring& command, uint64_t cookie = 0xFFF) {
    KivFileEvent::PathDescriptor watch;
    watch.path = command;
    watch.cookie = cookie;
    return client.AddWatch(watch);
}

TEST(GrabberClientTest, StartRefusesWhatCannotBeRunAndSaysWhy) {
    KivTest::TempDir scratch;
    const std::string plainFile = scratch.path + "/plain";
    ASSERT_TRUE(KivTest::WriteFile(plainFile, "not a program"));
    // A missing file gives ENOENT. A directory cannot be executed, nor can a plain file without
    // execute permission, and both give EACCES.
    const std::vector<std::pair<std::string, int>> cases = {
        {"/nonexistent/fseventgrabber", ENOENT},
        {"/tmp", EACCES},
        {plainFile, EACCES},
    };
    for (const auto& c : cases) {
        GrabberClient client;
        // Cleared so that an error left by an earlier call cannot pass for the one Start has to
        // set.
        errno = 0;
        EXPECT_FALSE(client.Start(c.first)) << c.first;
        EXPECT_EQ(errno, c.second) << c.first;
        EXPECT_FALSE(client.Running());
        EXPECT_EQ(client.MessageFd(), -1);
    }
}

TEST(GrabberClientTest, EachControlMessageArrivesWithItsKindAndWatch) {
    GrabberClient client;
    ASSERT_TRUE(client.Start(SCRIPTED_GRABBER));
    EXPECT_FALSE(client.Start(SCRIPTED_GRABBER)) << "a client starts one grabber";

    KivFileEvent::PathDescriptor watch;
    watch.path = L"echo";
    watch.recursive = true;
    // The largest 64-bit value would come back changed if the cookie were narrowed or read as a
    // signed number on its way there or back.
    watch.cookie = 18446744073709551615ull;
    struct Case {
        // Lambdas without captures convert to plain function pointers, so calls with and without a
        // watch fit one table.
        bool (*send)(GrabberClient&, const KivFileEvent::PathDescriptor&);
        std::string reply;
    };
    const std::vector<Case> cases = {
        {[](GrabberClient& c, const KivFileEvent::PathDescriptor& w) { return c.AddWatch(w); }, "echo"},
        {[](GrabberClient& c, const KivFileEvent::PathDescriptor& w) { return c.RemoveWatch(w); }, "removed"},
        {[](GrabberClient& c, const KivFileEvent::PathDescriptor&) { return c.Sleep(); }, "asleep"},
        {[](GrabberClient& c, const KivFileEvent::PathDescriptor&) { return c.Wake(); }, "awake"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(c.send(client, watch));
        FSGrabMsg msg;
        ASSERT_EQ(client.WaitForMessage(msg, 5000), MessageWait::Message) << c.reply;
        EXPECT_EQ(msg.path, c.reply);
        // Sleep and Wake are sent without a watch, so there is none to compare in their replies.
        if (c.reply == "echo" || c.reply == "removed") {
            EXPECT_EQ(msg.descriptor.path, watch.path);
            EXPECT_EQ(msg.descriptor.recursive, watch.recursive);
            EXPECT_EQ(msg.descriptor.cookie, watch.cookie);
        }
    }

    FSGrabMsg msg;
    // Nothing is due now. A positive timeout and a zero one, which asks without waiting, must both
    // say so and leave the stream usable for the quit that follows.
    EXPECT_EQ(client.WaitForMessage(msg, 100), MessageWait::TimedOut);
    EXPECT_EQ(client.WaitForMessage(msg, 0), MessageWait::TimedOut);
    ASSERT_TRUE(client.Quit());
    // The quit shows first as the end of the message stream, on which the client closes its
    // descriptor. Finish then collects the exit status.
    EXPECT_EQ(client.WaitForMessage(msg, 5000), MessageWait::Ended);
    EXPECT_EQ(client.MessageFd(), -1);
    GrabberEnd end = client.Finish();
    EXPECT_TRUE(end.reaped);
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.exitStatus, 0);
}

// A parent that holds paths as UTF-8, as events give them, needs no wide text.
TEST(GrabberClientTest, WatchesTakenAsUtf8TravelAsTheGrabbersWidePaths) {
    struct Case {
        std::string directory;
        std::wstring sent;
        std::string reported;
    };
    // Trailing slashes are cut before sending, which leaves nothing of "/": it travels as an empty
    // path and WatchedDirectory turns it back into "/". The bytes C3 A9 are one character in UTF-8
    // and must arrive as the single wide character 00E9.
    const std::vector<Case> cases = {
        {"/srv/data", L"/srv/data", "/srv/data"},
        {"/srv/data//", L"/srv/data", "/srv/data"},
        {"/tmp/\xC3\xA9t\xC3\xA9", L"/tmp/\u00E9t\u00E9", "/tmp/\xC3\xA9t\xC3\xA9"},
        {"/", L"", "/"},
    };
    GrabberClient client;
    ASSERT_TRUE(client.Start(SCRIPTED_GRABBER));
    for (const Case& c : cases) {
        // The stand-in answers every removedir with its watch.
        ASSERT_TRUE(client.RemoveWatch(c.directory, true, 9));
        FSGrabMsg msg;
        ASSERT_EQ(client.WaitForMessage(msg, 5000), MessageWait::Message) << c.directory;
        EXPECT_EQ(msg.descriptor.path, c.sent) << c.directory;
        EXPECT_TRUE(msg.descriptor.recursive);
        EXPECT_EQ(msg.descriptor.cookie, 9u);
        EXPECT_EQ(KivFileEvent::WatchedDirectory(msg), c.reported);
    }
}

// The stand-in sends a burst as one batch, which fits the pipe: the first
// read takes all of it, and the rest is seen in the buffer, not by a poll.
TEST(GrabberClientTest, ABurstArrivesWholeAndInOrderInOneRead) {
    GrabberClient client;
    ASSERT_TRUE(client.Start(SCRIPTED_GRABBER));
    ASSERT_TRUE(Command(client, L"burst 300"));
    FSGrabMsg msg;
    ASSERT_EQ(client.WaitForMessage(msg, 5000), MessageWait::Message);
    EXPECT_EQ(msg.path, "burst 0");
    int inPipe = -1;
    // FIONREAD gives the number of bytes still unread in the pipe. Zero after the first message
    // means the other 299 have already moved into the client's buffer.
    ASSERT_EQ(ioctl(client.MessageFd(), FIONREAD, &inPipe), 0);
    EXPECT_EQ(inPipe, 0);
    for (int i = 1; i < 300; ++i) {
        // With the pipe empty, a caller that polled the descriptor would sleep although messages
        // are at hand. MessageBuffered is what tells it to go on reading, and it must turn false
        // after the last one.
        ASSERT_TRUE(client.MessageBuffered()) << i;
        ASSERT_EQ(client.ReadMessage(msg), MessageWait::Message) << i;
        ASSERT_EQ(msg.path, "burst " + std::to_string(i));
        ASSERT_EQ(msg.event, KivFileEvent::FileModified);
    }
    EXPECT_FALSE(client.MessageBuffered());
}

// A message text one byte longer than a multiple of the channel's 4096-byte
// buffer leaves its newline in a chunk of its own. The client must take it
// along: left behind it would make the next wait read it and then block for
// the following message (here "late", sent a second after).
TEST(GrabberClientTest, MessagesOfEveryLengthAroundTheBufferSizeLeaveNothingBehind) {
    // 4097, 8193 and 12289 are one more than one, two and three times 4096; the other lengths lie
    // on the boundary or just below it.
    for (size_t length : {4095, 4096, 4097, 8192, 8193, 12289}) {
        GrabberClient client;
        ASSERT_TRUE(client.Start(SCRIPTED_GRABBER));
        ASSERT_TRUE(Command(client, L"long " + std::to_wstring(length)));
        FSGrabMsg msg;
        ASSERT_EQ(client.WaitForMessage(msg, 5000), MessageWait::Message) << length;
        EXPECT_EQ(msg.path, std::string(msg.path.size(), 'x'));
        EXPECT_FALSE(client.MessageBuffered()) << length;
        // 200 milliseconds end well before "late" is sent, so a timeout is the right answer here,
        // and the longer wait after it must still receive that message whole.
        EXPECT_EQ(client.WaitForMessage(msg, 200), MessageWait::TimedOut) << length;
        ASSERT_EQ(client.WaitForMessage(msg, 5000), MessageWait::Message) << length;
        EXPECT_EQ(msg.path, "late") << length;
    }
}

TEST(GrabberClientTest, OutputAndErrorLinesArriveApart) {
    GrabberClient client;
    ASSERT_TRUE(client.Start(SCRIPTED_GRABBER));
    ASSERT_TRUE(Command(client, L"say"));
    // The two streams are read one after the other. The error line loses nothing by waiting, as it
    // stays in its own pipe until it is read.
    std::vector<std::string> output = CollectLines(client, ClientStream::Output, 2);
    std::vector<std::string> errors = CollectLines(client, ClientStream::Error, 1);
    EXPECT_EQ(output, (std::vector<std::string>{"out one", "out two"}));
    EXPECT_EQ(errors, (std::vector<std::string>{"err line"}));
}

TEST(GrabberClientTest, LastWordsWithoutNewlineAreHandedOverAtTheEnd) {
    GrabberClient client;
    ASSERT_TRUE(client.Start(SCRIPTED_GRABBER));
    ASSERT_TRUE(Command(client, L"last words"));
    EXPECT_EQ(CollectLines(client, ClientStream::Output, 1), (std::vector<std::string>{"no newline"}));
    // CollectLines returned as soon as it had its one line, so the read that handed over the
    // unfinished text must also have closed the stream.
    EXPECT_EQ(client.OutputFd(), -1) << "the ended stream's descriptor is closed";
    EXPECT_TRUE(client.ReadOutputLines().empty());
    GrabberEnd end = client.Finish();
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.exitStatus, 4);
}

// One way for the grabber to end: code is the exit status where exited is true, and the signal's
// number where it is false.
struct EndCase {
    std::wstring command;
    bool exited;
    int code;
};

TEST(GrabberClientTest, FinishTellsHowTheGrabberEnded) {
    const std::vector<EndCase> cases = {
        {L"exit 0", true, 0},
        {L"exit 3", true, 3},
        {L"exit 255", true, 255},
        {L"kill", false, SIGKILL},
    };
    for (const EndCase& c : cases) {
        GrabberClient client;
        ASSERT_TRUE(client.Start(SCRIPTED_GRABBER));
        ASSERT_TRUE(Command(client, c.command));
        FSGrabMsg msg;
        // The end of the message stream is awaited before Finish, so the command has taken effect
        // and the end reported is the grabber's own.
        ASSERT_EQ(client.WaitForMessage(msg, 5000), MessageWait::Ended);
        GrabberEnd end = client.Finish();
        EXPECT_TRUE(end.reaped);
        EXPECT_EQ(end.exited, c.exited);
        // An end is either an exit or a signal, so exactly one of the two flags may be set.
        EXPECT_EQ(end.signaled, !c.exited);
        EXPECT_EQ(c.exited ? end.exitStatus : end.signalNumber, c.code);
        EXPECT_FALSE(client.Running());
        EXPECT_FALSE(client.Finish().reaped) << "a reaped grabber is not waited for again";
    }
}

// Each client is handed its own grabber's end; nothing process-wide is
// borrowed for it, so clients on two threads cannot swap their ends.
TEST(GrabberClientTest, TwoClientsOnTwoThreadsEachLearnTheirOwnGrabbersEnd) {
    // A mix-up between threads would depend on timing, so one round proves little.
    for (int round = 0; round < 20; ++round) {
        // -1 stays if the client could not start or send, and -2 stands for an end that was not an
        // exit. Neither can be mistaken for the expected 3 and 4.
        int statuses[2] = {-1, -1};
        auto run = [&statuses](int which) {
            GrabberClient client;
            if (!client.Start(SCRIPTED_GRABBER) || !Command(client, L"exit " + std::to_wstring(3 + which))) {
                return;
            }
            FSGrabMsg msg;
            client.WaitForMessage(msg, 5000);
            GrabberEnd end = client.Finish();
            // Each thread writes its own element, and the test reads them after both joins, so no
            // lock is needed.
            statuses[which] = end.exited ? end.exitStatus : -2;
        };
        std::thread first(run, 0);
        std::thread second(run, 1);
        first.join();
        second.join();
        ASSERT_EQ(statuses[0], 3) << "round " << round;
        ASSERT_EQ(statuses[1], 4) << "round " << round;
    }
}

// More than a pipe holds is still on its way when Stop begins: a grabber
// blocked on writing it must still see the quit.
TEST(GrabberClientTest, StopHandsOverWhatStillComesAndReapsTheGrabber) {
    GrabberClient client;
    ASSERT_TRUE(client.Start(SCRIPTED_GRABBER));
    // No message is read before Stop, so all 3000 have to come out through the handler.
    ASSERT_TRUE(Command(client, L"burst 3000"));
    ASSERT_TRUE(Command(client, L"say"));
    int messages = 0;
    std::vector<std::string> output;
    KivFileEvent::StopHandlers handlers;
    handlers.message = [&messages](const FSGrabMsg& msg) {
        // The running count is also the number expected next, so a lost, repeated or misplaced
        // message fails here and not just in the total.
        EXPECT_EQ(msg.path, "burst " + std::to_string(messages));
        ++messages;
    };
    handlers.outputLines = [&output](const std::vector<std::string>& lines) {
        output.insert(output.end(), lines.begin(), lines.end());
    };
    GrabberEnd end = client.Stop(std::chrono::seconds(10), handlers);
    EXPECT_EQ(messages, 3000);
    EXPECT_EQ(output, (std::vector<std::string>{"out one", "out two"}));
    // The grabber must have left by itself within the ten seconds: a kill would also reap it, but
    // could cut off messages still to be written.
    EXPECT_TRUE(end.reaped && end.exited && !end.killed);
    EXPECT_EQ(end.exitStatus, 0);
    EXPECT_FALSE(client.Running());
    EXPECT_FALSE(client.Stop().reaped) << "nothing is left to stop";
}

TEST(GrabberClientTest, StopKillsAGrabberThatDoesNotQuitAtTheDeadlineOrWhenInterrupted) {
    GrabberClient client;
    ASSERT_TRUE(client.Start(SCRIPTED_GRABBER));
    ASSERT_TRUE(Command(client, L"deaf"));
    GrabberEnd end = client.Stop(std::chrono::milliseconds(100));
    EXPECT_TRUE(end.reaped && end.killed && end.signaled);
    EXPECT_EQ(end.signalNumber, SIGKILL);

    // With no deadline to speak of, only the interrupt can end it; the alarm
    // fails the child, should it not.
    EXPECT_GT(KivTest::RunInChild([] {
                  // By default SIGALRM ends the process it is sent to, which is why this part runs
                  // in a child: a Stop that hangs costs the child and not the whole test run.
                  alarm(10);
                  int interrupt[2];
                  GrabberClient deaf;
                  // The byte is written before Stop is called, so the interrupt descriptor is
                  // readable from the start and Stop has no need to wait for it.
                  if (pipe(interrupt) != 0 || write(interrupt[1], "x", 1) != 1 || !deaf.Start(SCRIPTED_GRABBER) ||
                      !Command(deaf, L"deaf")) {
                      return false;
                  }
                  KivFileEvent::StopHandlers handlers;
                  handlers.interruptFd = interrupt[0];
                  // With an hour to go, the kill can come in time only through the interrupt.
                  GrabberEnd ended = deaf.Stop(std::chrono::hours(1), handlers);
                  return ended.killed && ended.signaled && ended.signalNumber == SIGKILL;
              }),
              0);
}

// The application's log hook sees the pipe library's report of the end.
std::vector<std::pair<std::string, int>> hookReports;
// The hook is a plain function pointer and cannot carry state, so the reports go to a variable
// outside the function. Only the message and its code are kept.
void RecordReport(int, int code, const char*, const char* message, const char*, int, const char*, KivCore::TimeStamp*) {
    hookReports.emplace_back(message, code);
}

TEST(GrabberClientTest, TheApplicationsLogHookStillSeesTheEndReport) {
    // The list outlives a single run of the test, so reports from an earlier run are dropped
    // first.
    hookReports.clear();
    KivCore::pGlobalLogHandler = RecordReport;
    {
        // The client lives in a block of its own, so that its destructor has run before the hook
        // and its reports are checked.
        GrabberClient client;
        ASSERT_TRUE(client.Start(SCRIPTED_GRABBER));
        ASSERT_TRUE(Command(client, L"exit 3"));
        FSGrabMsg msg;
        ASSERT_EQ(client.WaitForMessage(msg, 5000), MessageWait::Ended);
        EXPECT_TRUE(client.Finish().exited);
    }
    // Whatever the client did with the process-wide hook while it ran, the application's own
    // function must be in place afterwards.
    EXPECT_EQ(KivCore::pGlobalLogHandler, &RecordReport);
    // Taken out again so that later tests in this process do not add to the list.
    KivCore::pGlobalLogHandler = nullptr;
    // Exactly one report is expected: Finish and the destructor after it must not announce the
    // same end twice. Its code is the exit status.
    EXPECT_EQ(hookReports, (std::vector<std::pair<std::string, int>>{{"pipe process exited normally", 3}}));
}

TEST(GrabberClientTest, SendingToAnEndedGrabberFailsWithoutSigpipe) {
    // signal returns the handler it replaces, so this line both sets the default and checks that
    // it was in force before.
    ASSERT_EQ(signal(SIGPIPE, SIG_DFL), SIG_DFL) << "the test needs SIGPIPE's default, which kills";
    GrabberClient client;
    ASSERT_TRUE(client.Start(SCRIPTED_GRABBER));
    ASSERT_TRUE(Command(client, L"exit 3"));
    FSGrabMsg msg;
    // Waiting for the end first makes sure the sends below meet a grabber that has gone, and not
    // one about to go.
    ASSERT_EQ(client.WaitForMessage(msg, 5000), MessageWait::Ended);
    EXPECT_FALSE(Command(client, L"echo"));
    EXPECT_FALSE(client.Quit());
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE that was blocked during the write would not kill at once but lie pending and
    // strike when unblocked, so the pending set must be free of it too.
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
    // The failed sends must not disturb what Finish learns: the status is still the one asked for.
    EXPECT_EQ(client.Finish().exitStatus, 3);
}

TEST(GrabberClientTest, BytesThatAreNotMessagesBreakTheStreamForGood) {
    GrabberClient client;
    ASSERT_TRUE(client.Start(SCRIPTED_GRABBER));
    ASSERT_TRUE(Command(client, L"garbage"));
    // This asks for a well-formed message after the garbage. The client must not pick up the
    // stream again there: it reports Broken once, closes the descriptor, and answers Ended from
    // then on.
    ASSERT_TRUE(Command(client, L"echo"));
    FSGrabMsg msg;
    EXPECT_EQ(client.WaitForMessage(msg, 5000), MessageWait::Broken);
    EXPECT_EQ(client.MessageFd(), -1);
    EXPECT_EQ(client.WaitForMessage(msg, 100), MessageWait::Ended);
}

TEST(GrabberClientTest, DestroyingTheClientEndsAndReapsEvenADeafGrabber) {
    // Each case lists the commands sent in order before the client is destroyed without a Quit,
    // Stop or Finish.
    const std::vector<std::vector<std::wstring>> cases = {
        {L"echo"},
        {L"deaf"},
        // Not even the message stream tells that it still runs.
        {L"deaf", L"garbage"},
    };
    for (const std::vector<std::wstring>& commands : cases) {
        // Kept outside the block, because the process is looked for after the client has gone.
        pid_t pid;
        {
            GrabberClient client;
            ASSERT_TRUE(client.Start(SCRIPTED_GRABBER));
            pid = client.Pid();
            ASSERT_GT(pid, 0);
            for (const std::wstring& command : commands) {
                ASSERT_TRUE(Command(client, command));
            }
            // Waiting for Broken makes the client give up its message stream first, so the
            // destructor meets a grabber that still runs, ignores the quit and can no longer be
            // followed through that stream.
            if (commands.back() == L"garbage") {
                FSGrabMsg msg;
                ASSERT_EQ(client.WaitForMessage(msg, 5000), MessageWait::Broken);
            }
        }
        // Reaped: the pid no longer names a process of ours, not even a zombie.
        EXPECT_EQ(kill(pid, 0), -1);
        // Signal 0 sends nothing and just asks whether the process exists. A zombie would still
        // count as existing, and EPERM would mean that the number belongs to a process of another
        // user.
        EXPECT_EQ(errno, ESRCH);
    }
}

}  // namespace
