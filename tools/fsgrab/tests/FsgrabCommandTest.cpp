// fsgrab as a user runs it. The grabber behind it is the test twin fed with
// records through a pipe, a small script that ends in a chosen way, or, in
// FsgrabRealGrabberTest.cpp, the real one.

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "FsgrabProcess.h"
#include "FsgrabTestSupport.h"
#include "DevicePipe.h"
#include "RecordBatch.h"
#include "WatchRefusal.h"

namespace {

// The device pipe and the record event types.
using namespace KivFileEvent;

// Lines until `count` have come or none comes in time.
std::vector<std::string> Lines(FsgrabProcess& fsgrab, size_t count) {
    std::vector<std::string> lines;
    std::string line;
    // The count is tested before NextLine, so once enough lines are in, the call returns without
    // waiting for another. A short result is handed back as it is, and the caller's comparison
    // then shows which lines are missing.
    while (lines.size() < count && fsgrab.NextLine(line)) {
        lines.push_back(line);
    }
    return lines;
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Adds nothing to the base fixture beyond the suite's name. The tests build their paths below
// `dir`, so expected texts are put together at run time instead of being fixed strings.
class FsgrabCommandTest : public TempDirTest {};

// One batch with every kind of event and awkward names, in both output forms.
TEST_F(FsgrabCommandTest, PrintsEachEventAsOneLineInTextAndJson) {
    const std::string d = dir;
    // Nine records, but eight lines are expected: the creation of .hidden must give none. It
    // stands before the dropped record on purpose. If it were reported, it would take the eighth
    // place and the comparison would fail, so its absence is not just a matter of reading too
    // early.
    const std::string records =
        KernelRecord(FSE_CREATE_FILE, false, d + "/a") + KernelRecord(FSE_CREATE_DIR, true, d + "/sub") +
        KernelRecord(FSE_RENAME, false, d + "/a", d + "/two\nlines") +
        KernelRecord(FSE_CONTENT_MODIFIED, false, d + "/two\nlines") +
        KernelRecord(FSE_RENAME, true, d + "/sub", d + "/sub2") + KernelRecord(FSE_DELETE, true, d + "/sub2") +
        KernelRecord(FSE_DELETE, false, d + "/bad\xFF") + KernelRecord(FSE_CREATE_FILE, false, d + "/.hidden") +
        KernelRecord(FSE_EVENTS_DROPPED, false, "");
    struct Form {
        bool json;
        std::vector<std::string> lines;
    };
    // Both lists answer the same records. Text output escapes the newline and the stray byte, so
    // an event never spreads over two lines. JSON cannot carry the byte 0xFF, so the path shows
    // U+FFFD (EF BF BD) in its place and path_base64 holds the exact bytes of the whole path. A
    // dropped event belongs to no directory and so has no path, watch or cookie.
    const std::vector<Form> forms = {
        {false,
         {"created " + d + "/a", "created dir " + d + "/sub", "renamed " + d + "/a -> " + d + "/two\\nlines",
          "modified " + d + "/two\\nlines", "renamed dir " + d + "/sub -> " + d + "/sub2", "deleted dir " + d + "/sub2",
          "deleted " + d + "/bad\\xFF", "events dropped"}},
        {true,
         {R"({"event":"created","kind":"file","path":")" + d + R"(/a","watch":")" + d + R"(","cookie":1})",
          R"({"event":"created","kind":"dir","path":")" + d + R"(/sub","watch":")" + d + R"(","cookie":1})",
          R"({"event":"renamed","kind":"file","path":")" + d + R"(/a","new_path":")" + d + R"(/two\nlines","watch":")" +
              d + R"(","cookie":1})",
          R"({"event":"modified","kind":"file","path":")" + d + R"(/two\nlines","watch":")" + d + R"(","cookie":1})",
          R"({"event":"renamed","kind":"dir","path":")" + d + R"(/sub","new_path":")" + d + R"(/sub2","watch":")" + d +
              R"(","cookie":1})",
          R"({"event":"deleted","kind":"dir","path":")" + d + R"(/sub2","watch":")" + d + R"(","cookie":1})",
          R"({"event":"deleted","kind":"file","path":")" + d + "/bad\xEF\xBF\xBD" + R"(","path_base64":")" +
              Base64Of(d + "/bad\xFF") + R"(","watch":")" + d + R"(","cookie":1})",
          R"({"event":"dropped"})"}},
    };
    for (const Form& form : forms) {
        DevicePipe device;
        ASSERT_TRUE(device.ok());
        std::vector<std::string> command = {FSGRAB, "--grabber", GRABBER_TWIN, dir};
        if (form.json) {
            command.push_back("--json");
        }
        FsgrabProcess fsgrab(command);
        // From here on the pipe's readers are on fsgrab's side alone. Were this end left open, a
        // write after they have gone would not fail but lie in a pipe nobody empties.
        device.CloseReadEnd();
        ASSERT_TRUE(device.Write(records));
        std::vector<std::string> lines = Lines(fsgrab, form.lines.size());
        if (form.json) {
            // The JSON lines carry a time that differs from run to run, so it is taken out before
            // they are compared with fixed text.
            for (std::string& line : lines) {
                line = WithoutTime(line);
            }
        }
        EXPECT_EQ(lines, form.lines) << fsgrab.ErrorText();
        fsgrab.Signal(SIGINT);
        // The process must have ended before the pending output is checked: while it still runs,
        // an empty pipe could just mean that a line is yet to come.
        int status = fsgrab.Wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << fsgrab.ErrorText();
        EXPECT_EQ(fsgrab.PendingOutput(), "") << "the hidden name is not reported";
    }
}

// A directory of the watch that the grabber cannot hear is said on standard
// error, never as an event, and the watch goes on.
TEST_F(FsgrabCommandTest, AnUnheardDirectoryIsSaidAndTheWatchGoesOn) {
    DevicePipe device;
    ASSERT_TRUE(device.ok());
    FsgrabProcess fsgrab({FSGRAB, "-r", "--grabber", GRABBER_TWIN, dir});
    device.CloseReadEnd();
    // The error number travels as the raw bytes of a 32-bit integer in the machine's own byte
    // order. The message expected below is built from the same EACCES, so record and words cannot
    // drift apart.
    const int32_t denied = EACCES;
    RecordBatch unheard;
    unheard.Record(FSE_UNHEARD_DIRECTORY, 0)
        .Path(dir + "/closed")
        .Arg(FSE_ARG_INT32, std::string(reinterpret_cast<const char*>(&denied), sizeof denied))
        .Done();
    // Both records go in one write, the unheard directory first. The first line on the output must
    // then be the creation: a line about the closed directory would come before it and fail the
    // comparison.
    ASSERT_TRUE(device.Write(unheard.Text() + KernelRecord(FSE_CREATE_FILE, false, dir + "/after")));
    EXPECT_EQ(Lines(fsgrab, 1), std::vector<std::string>{"created " + dir + "/after"}) << fsgrab.ErrorText();
    // Standard error is a separate stream from the output, so having read the event's line does
    // not promise that this message has arrived too. It has to be waited for.
    EXPECT_TRUE(fsgrab.WaitForError("fsgrab: cannot hear '" + dir + "/closed': " + UnheardReason(EACCES) +
                                    "; the rest of its watch goes on\n"))
        << fsgrab.ErrorText();
    fsgrab.Signal(SIGINT);
    int status = fsgrab.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << fsgrab.ErrorText();
}

TEST_F(FsgrabCommandTest, DirectoriesAreWatchedResolvedEachWithItsCookie) {
    ASSERT_EQ(mkdir((dir + "/one").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir + "/two").c_str(), 0755), 0);
    ASSERT_EQ(symlink((dir + "/two").c_str(), (dir + "/link").c_str()), 0);
    // fsgrab inherits this directory when it starts, which is what gives the relative names "one"
    // and "link" their meaning.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    DevicePipe device;
    ASSERT_TRUE(device.ok());
    FsgrabProcess fsgrab({FSGRAB, "--json", "-r", "--grabber", GRABBER_TWIN, "one", "link"});
    device.CloseReadEnd();
    // The test process steps out of the temporary directory again. The running fsgrab keeps the
    // directory it started in, so this does not disturb it.
    ASSERT_EQ(chdir("/"), 0);
    // The events come in the reverse order of the arguments, so the cookies must read 2 and then
    // 1: a cookie follows the directory's place on the command line, not the order of arrival. The
    // path two/deep/x lies two levels down, hence -r. No such file exists on disk; the record
    // alone makes the event.
    ASSERT_TRUE(device.Write(KernelRecord(FSE_CREATE_FILE, false, dir + "/two/deep/x") +
                             KernelRecord(FSE_CREATE_FILE, false, dir + "/one/y")));
    std::vector<std::string> lines = Lines(fsgrab, 2);
    for (std::string& line : lines) {
        line = WithoutTime(line);
    }
    // The second directory was given as "link", yet path and watch name its target, dir/two.
    // Kernel records carry the real path, so a watch kept under the link's name would not match
    // them.
    EXPECT_EQ(lines, (std::vector<std::string>{R"({"event":"created","kind":"file","path":")" + dir +
                                                   R"(/two/deep/x","watch":")" + dir + R"(/two","cookie":2})",
                                               R"({"event":"created","kind":"file","path":")" + dir +
                                                   R"(/one/y","watch":")" + dir + R"(/one","cookie":1})"}))
        << fsgrab.ErrorText();
}

TEST_F(FsgrabCommandTest, InterruptedItStopsTheGrabberReapsItAndExitsZero) {
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
        DevicePipe device;
        ASSERT_TRUE(device.ok());
        FsgrabProcess fsgrab({FSGRAB, "-v", "--grabber", GRABBER_TWIN, dir});
        device.CloseReadEnd();
        ASSERT_TRUE(device.Write(KernelRecord(FSE_CREATE_FILE, false, dir + "/a")));
        // Waiting for one line proves that the whole chain from the device to the output is
        // running. A signal sent sooner could arrive during startup and test something else.
        EXPECT_EQ(Lines(fsgrab, 1), (std::vector<std::string>{"created " + dir + "/a"}));
        ASSERT_TRUE(fsgrab.Signal(signalNumber));
        int status = fsgrab.Wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << signalNumber << ": " << status;
        // The two messages prove different things: the first that the grabber was asked to quit,
        // the second that fsgrab waited for it, since an exit status can be had in no other way.
        EXPECT_TRUE(Contains(fsgrab.ErrorText(), "grabber: - received msg -- quit\n")) << fsgrab.ErrorText();
        EXPECT_TRUE(Contains(fsgrab.ErrorText(), "fsgrab: the grabber ended by exit status 0\n")) << fsgrab.ErrorText();
    }
}

// Ctrl-C at a terminal reaches the grabber as well as fsgrab; the grabber must
// not die of it, but end by the quit that fsgrab sends.
TEST_F(FsgrabCommandTest, ATerminalInterruptToTheWholeGroupStillEndsTheGrabberByQuit) {
    DevicePipe device;
    ASSERT_TRUE(device.ok());
    // The last argument goes with SignalGroup below: fsgrab needs a process group apart from the
    // test's, or the SIGINT would hit the test runner as well.
    FsgrabProcess fsgrab({FSGRAB, "-v", "--grabber", GRABBER_TWIN, dir}, true);
    device.CloseReadEnd();
    ASSERT_TRUE(device.Write(KernelRecord(FSE_CREATE_FILE, false, dir + "/a")));
    EXPECT_EQ(Lines(fsgrab, 1), (std::vector<std::string>{"created " + dir + "/a"}));
    ASSERT_TRUE(fsgrab.SignalGroup(SIGINT));
    int status = fsgrab.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(Contains(fsgrab.ErrorText(), "grabber: - received msg -- quit\n")) << fsgrab.ErrorText();
    EXPECT_TRUE(Contains(fsgrab.ErrorText(), "fsgrab: the grabber ended by exit status 0\n")) << fsgrab.ErrorText();
}

// `timeout` and `systemctl stop` send SIGTERM to fsgrab and then to its whole
// group: fsgrab sees two, and the grabber one of its own. However the two
// ends meet, the grabber ends as on quit and nobody is killed.
TEST_F(FsgrabCommandTest, ATerminateToTheWholeGroupEndsEveryoneCleanly) {
    // How the two signals and the quit message interleave is up to the scheduler, so one passing
    // run says little. Eight give different orders a chance to show.
    for (int run = 0; run < 8; ++run) {
        DevicePipe device;
        ASSERT_TRUE(device.ok());
        FsgrabProcess fsgrab({FSGRAB, "-v", "--grabber", GRABBER_TWIN, dir}, true);
        device.CloseReadEnd();
        ASSERT_TRUE(device.Write(KernelRecord(FSE_CREATE_FILE, false, dir + "/a")));
        EXPECT_EQ(Lines(fsgrab, 1), (std::vector<std::string>{"created " + dir + "/a"}));
        ASSERT_TRUE(fsgrab.Signal(SIGTERM));
        ASSERT_TRUE(fsgrab.SignalGroup(SIGTERM));
        int status = fsgrab.Wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << run << ": " << status;
        EXPECT_FALSE(Contains(fsgrab.ErrorText(), "killed")) << fsgrab.ErrorText();
        // This rules out a death by signal, which fsgrab words as "by signal" and a number instead
        // of an exit status.
        EXPECT_TRUE(Contains(fsgrab.ErrorText(), "fsgrab: the grabber ended by exit status 0\n")) << fsgrab.ErrorText();
    }
}

// A reader that stops reading (a pager at rest, a stopped pipeline) fills the
// pipe. A line shorter than a page goes into a pipe whole or not at all, so
// a plain write of one into a full pipe writes nothing, and a restarted call
// would block again after the signal: fsgrab must end all the same.
TEST_F(FsgrabCommandTest, AStopSignalEndsItWhileNobodyReadsItsOutput) {
    for (int signalNumber : {SIGINT, SIGTERM}) {
        DevicePipe device;
        ASSERT_TRUE(device.ok());
        FsgrabProcess fsgrab({FSGRAB, "-r", "--grabber", GRABBER_TWIN, dir});
        device.CloseReadEnd();
        // A pipe of one page, which four lines of about 950 bytes fill past room for a fifth.
        const int page = static_cast<int>(sysconf(_SC_PAGESIZE));
        // The call returns the size the kernel really set, which may be larger than the one asked
        // for, so comparing it with the page also checks that. It is done before any record is
        // sent, because a pipe cannot be shrunk below what already lies in it.
        ASSERT_EQ(fcntl(fsgrab.OutputFd(), F_SETPIPE_SZ, page), page);
        // A single name may have at most 255 bytes, so the length is spread over four names of
        // 230. That makes a line of 935 bytes plus the length of dir. With a dir of 20 bytes, four
        // lines take 3820 of a 4096-byte page and leave 276, far too few for a fifth.
        const std::string deep = dir + "/" + std::string(230, 'a') + "/" + std::string(230, 'b') + "/" +
                                 std::string(230, 'c') + "/" + std::string(230, 'd');
        std::string four;
        for (int i = 0; i < 4; ++i) four += KernelRecord(FSE_CREATE_FILE, false, deep + "/" + std::to_string(i));
        ASSERT_TRUE(device.Write(four));
        // The numbers 0 to 3 are one digit each, so the four lines are equally long and the size
        // of one gives the size of all.
        const int full = 4 * static_cast<int>(std::string("created " + deep + "/0\n").size());
        int unread = 0;
        // FIONREAD tells how many bytes lie in the pipe without taking them; reading them would
        // make the very room this test must deny. The loop gives up after 1000 turns of 5 ms,
        // about five seconds.
        for (int turn = 0; turn < 1000 && unread < full; ++turn) {
            usleep(5000);
            ASSERT_EQ(ioctl(fsgrab.OutputFd(), FIONREAD, &unread), 0);
        }
        ASSERT_EQ(unread, full) << "the first four lines never came";
        ASSERT_TRUE(device.Write(KernelRecord(FSE_CREATE_FILE, false, deep + "/5")));
        // Time for the fifth line's write to meet the full pipe.
        usleep(200 * 1000);
        ASSERT_TRUE(fsgrab.Signal(signalNumber));
        // The output has to stay unread while waiting, since taking even one line would let the
        // blocked write finish. A result of -1 fails the check below by itself: its low seven bits
        // are 0x7f, not 0, so WIFEXITED is false.
        const int status = fsgrab.WaitUnread();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "signal " << signalNumber << ", status " << status << " (-1: still blocked in its write)";
    }
}

// A pager that quits closes the pipe: fsgrab notices it while idle, and when
// the next event cannot be written.
TEST_F(FsgrabCommandTest, AClosedOutputEndsItCleanly) {
    for (bool moreEvents : {false, true}) {
        DevicePipe device;
        ASSERT_TRUE(device.ok());
        FsgrabProcess fsgrab({FSGRAB, "-v", "--grabber", GRABBER_TWIN, dir});
        device.CloseReadEnd();
        ASSERT_TRUE(device.Write(KernelRecord(FSE_CREATE_FILE, false, dir + "/a")));
        // An ASSERT, because the case is about a reader that leaves after a working start. Closing
        // the output before the first line came would test another moment.
        ASSERT_EQ(Lines(fsgrab, 1).size(), 1u);
        fsgrab.CloseOutput();
        if (moreEvents) {
            // fsgrab may have stopped the grabber already, and with it the
            // device pipe's reader: that write may fail, but must not kill us.
            signal(SIGPIPE, SIG_IGN);
            device.Write(KernelRecord(FSE_CREATE_FILE, false, dir + "/b"));
            // An ignored signal stays ignored across exec. Without this line, processes started by
            // later tests would inherit it, and their writes to a closed pipe would fail with an
            // error where they would normally be ended.
            signal(SIGPIPE, SIG_DFL);
        }
        int status = fsgrab.Wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << moreEvents << ": " << status;
        EXPECT_TRUE(Contains(fsgrab.ErrorText(), "fsgrab: the grabber ended by exit status 0\n")) << fsgrab.ErrorText();
    }
}

// Its own output file in a watched directory would feed it one modification
// per line written, for ever.
TEST_F(FsgrabCommandTest, ModificationsOfItsOwnOutputFileAreNotReported) {
    DevicePipe device;
    ASSERT_TRUE(device.ok());
    const std::string log = dir + "/log.txt";
    // The shell opens the log as standard output and then, through exec, becomes fsgrab. The
    // signal and the exit status below thus concern fsgrab itself, with no shell in between.
    FsgrabProcess fsgrab(
        {"/bin/sh", "-c",
         std::string("exec '") + FSGRAB + "' --grabber '" + GRABBER_TWIN + "' '" + dir + "' > '" + log + "'"});
    device.CloseReadEnd();
    // The second and third records mark the limits of the rule: another file's modification is
    // reported, and so is the deletion of the log itself. The deletion exists as a record only, so
    // the log stays on disk to be read.
    ASSERT_TRUE(device.Write(KernelRecord(FSE_CONTENT_MODIFIED, false, log) +
                             KernelRecord(FSE_CONTENT_MODIFIED, false, dir + "/other") +
                             KernelRecord(FSE_DELETE, false, log)));
    const std::string expected = "modified " + dir + "/other\ndeleted " + log + "\n";
    std::string written;
    // The output goes to a file here, so there are no lines to wait for on a pipe. The file is
    // read afresh every 10 ms, for about five seconds at most, and one that does not exist yet
    // reads as empty. An unwanted line would keep the texts from ever matching.
    for (int wait = 0; wait < 500 && written != expected; ++wait) {
        usleep(10000);
        std::ifstream file(log);
        written.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    EXPECT_EQ(written, expected);
    fsgrab.Signal(SIGINT);
    int status = fsgrab.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << fsgrab.ErrorText();
}

// A grabber script and the lines that fsgrab must then write to standard error. Each line is
// looked for on its own, so neither their order nor further lines matter.
struct EndCase {
    std::string script;
    std::vector<std::string> errorLines;
};

TEST_F(FsgrabCommandTest, AGrabberThatEndsOnItsOwnIsReportedWithHowItEnded) {
    // The first script speaks on standard output and the second on standard error; both must come
    // out behind "grabber: ". In the second, $$ is the shell's own process number, so the script
    // kills itself. The third imitates a grabber refused the device, whose message must be
    // followed by plain advice.
    const std::vector<EndCase> cases = {
        {"echo 'grabber trouble'\nexit 3\n",
         {"grabber: grabber trouble", "fsgrab: the grabber ended on its own, by exit status 3"}},
        {"echo 'to stderr' >&2\nkill -9 $$\n",
         {"grabber: to stderr", "fsgrab: the grabber ended on its own, by signal 9 (Killed)"}},
        {"echo 'Could not open '\\''/dev/fsevents'\\'' without root rights. Disabled file events.'\nexit 255\n",
         {"grabber: Could not open '/dev/fsevents' without root rights. Disabled file events.",
          std::string("fsgrab: cannot watch: reading file events needs root rights, and the grabber could not open "
                      "the kernel's event interface (") +
              KIV_EVENT_INTERFACE + ")",
          "fsgrab: run fsgrab as root, for example with sudo"}},
    };
    for (const EndCase& c : cases) {
        std::string grabber = WriteScript("grabber.sh", c.script);
        FsgrabProcess fsgrab({FSGRAB, "--grabber", grabber, dir});
        // No signal is sent: fsgrab must notice the end and leave by itself. Its status is 1 in
        // each case, whether the grabber ended by 3, by a signal or by 255.
        int status = fsgrab.Wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << c.script << status;
        for (const std::string& line : c.errorLines) {
            EXPECT_TRUE(Contains(fsgrab.ErrorText(), line + "\n")) << line << "\nin:\n" << fsgrab.ErrorText();
        }
        EXPECT_EQ(fsgrab.PendingOutput(), "");
    }
}

// Without its device the twin ends as the real grabber does without root.
TEST_F(FsgrabCommandTest, AGrabberWithoutTheDeviceGetsThePlainWordsAboutRoot) {
    FsgrabProcess fsgrab({FSGRAB, "--grabber", GRABBER_TWIN, dir});
    int status = fsgrab.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_TRUE(Contains(fsgrab.ErrorText(), "needs root rights")) << fsgrab.ErrorText();
    EXPECT_TRUE(Contains(fsgrab.ErrorText(), "run fsgrab as root")) << fsgrab.ErrorText();
}

TEST_F(FsgrabCommandTest, ABadDirIsNamedAndNothingIsStarted) {
    std::ofstream(dir + "/file") << "x";
    ASSERT_EQ(mkdir((dir + "/bad\xFF").c_str(), 0755), 0);
    // The script leaves this file behind if it ever runs, so its absence after fsgrab has ended
    // shows that no grabber was started.
    const std::string marker = dir + "/grabber-ran";
    const std::string grabber = WriteScript("marker.sh", "touch '" + marker + "'\n");
    // Each argument comes with the whole of standard error, compared for equality, so no further
    // message may appear. In the last case the byte 0xFF is shown as the four characters \xFF.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {dir + "/missing", "fsgrab: cannot watch '" + dir + "/missing': No such file or directory\n"},
        {dir + "/file", "fsgrab: cannot watch '" + dir + "/file': not a directory\n"},
        {dir + "/bad\xFF",
         "fsgrab: cannot watch '" + dir + "/bad\\xFF': its path '" + dir + "/bad\\xFF' is not valid UTF-8\n"},
    };
    for (const auto& c : cases) {
        // The good directory stands before the bad one, so a program that started watching while
        // still going through its arguments would be caught by the marker.
        FsgrabProcess fsgrab({FSGRAB, "--grabber", grabber, dir, c.first});
        int status = fsgrab.Wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
        EXPECT_EQ(fsgrab.ErrorText(), c.second);
        EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the grabber was started";
    }
}

TEST_F(FsgrabCommandTest, CommandLineMistakesHelpAndVersion) {
    struct Case {
        std::vector<std::string> arguments;
        int exitStatus;
        std::string output;
        std::string error;
    };
    // Mistakes in the arguments end with 2, while a grabber that cannot be run ends with 1, as it
    // does when the grabber fails later. The first case has no arguments at all, leaving just the
    // program's name in the command.
    const std::vector<Case> cases = {
        {{}, 2, "", "fsgrab: no directory given\nTry 'fsgrab --help' for more information.\n"},
        {{"--bogus", dir}, 2, "", "fsgrab: unknown option '--bogus'\nTry 'fsgrab --help' for more information.\n"},
        {{"--version"}, 0, "fsgrab 0.1.0\n", ""},
        {{"--grabber", dir + "/none", dir},
         1,
         "",
         "fsgrab: cannot run the grabber '" + dir + "/none': No such file or directory\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> command = {FSGRAB};
        command.insert(command.end(), c.arguments.begin(), c.arguments.end());
        FsgrabProcess fsgrab(command);
        int status = fsgrab.Wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.exitStatus) << status;
        EXPECT_EQ(fsgrab.PendingOutput(), c.output);
        EXPECT_EQ(fsgrab.ErrorText(), c.error);
    }
    FsgrabProcess help({FSGRAB, "--help"});
    // Wait gives the raw status, and 0 there means both a normal exit and exit status 0, so the
    // macros are not needed.
    EXPECT_EQ(help.Wait(), 0);
    // Searching backwards from position 0 can match at the very start or nowhere, so this tests a
    // prefix. The rest of the help text may change freely.
    EXPECT_EQ(help.PendingOutput().rfind("Usage: fsgrab [options] DIR...\n", 0), 0u) << help.PendingOutput();
}

}  // namespace
