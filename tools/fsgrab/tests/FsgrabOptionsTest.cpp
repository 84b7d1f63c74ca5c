// fsgrab's options as a user gives them, in front of the grabber's pipe-device
// twin: what each prints, how it ends, and what it says about a mistake.

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "DevicePipe.h"
#include "FsgrabProcess.h"
#include "FsgrabTestSupport.h"
#include "RecordBatch.h"
#include "ScratchFiles.h"

namespace {

using namespace KivFileEvent;

// A file that is not there gives an empty string, not an error, so a test can poll for a file that
// fsgrab has yet to create.
std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Folds a wait status into one number to compare. An exit with 3 gives 3, while a death by
// SIGKILL, whose raw status is 9, gives 1009. Exit statuses stop at 255, so the two can never be
// confused.
int ExitStatus(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + status;
}

class FsgrabOptionsTest : public TempDirTest {
protected:
    // Only builds the path and creates nothing. The name may hold slashes, as in "two/x".
    std::string W(const std::string& name) const { return dir + "/" + name; }
};

// One run of fsgrab: the records are written in one go, and the output is compared as a whole,
// separators included.
struct OutputCase {
    std::string name;
    std::vector<std::string> options;
    std::string records;  // D stands for the watched directory in none of these: paths are built below
    std::string output;   // all that reaches standard output
    bool endsByItself;    // -1: it ends after the event; otherwise Ctrl-C ends it
};

TEST_F(FsgrabOptionsTest, EachOptionShapesTheOutput) {
    const std::string a = W("a"), b = W("b"), sub = W("sub");
    // A file is created, modified, renamed to b and deleted, then a directory comes and goes, then
    // events are dropped. Each filter below picks from these seven, and the drop is there to show
    // that no filter removes it.
    const std::string everything = KernelRecord(FSE_CREATE_FILE, false, a) +
                                   KernelRecord(FSE_CONTENT_MODIFIED, false, a) +
                                   KernelRecord(FSE_RENAME, false, a, b) + KernelRecord(FSE_DELETE, false, b) +
                                   KernelRecord(FSE_CREATE_DIR, true, sub) + KernelRecord(FSE_DELETE, true, sub) +
                                   KernelRecord(FSE_EVENTS_DROPPED, false, "");
    // With --include "/(sub|b)$" the rename from a to b is kept for its new path, while the
    // creation of a is left out. A time format of "at%%" holds no part of the time and comes out
    // as "at%", which makes it comparable. In %n the space before an arrow inside a name becomes
    // \x20, so the name "sub -> 2" does not read like a rename. The NUL is added as a char,
    // because a string literal would be cut off at it.
    const std::vector<OutputCase> cases = {
        {"-e selects events, each in both kinds; drops always show",
         {"-e", "created,renamed"},
         everything,
         "created " + a + "\nrenamed " + a + " -> " + b + "\ncreated dir " + sub + "\nevents dropped\n",
         false},
        {"two -e add up",
         {"-e", "deleted", "--event=modified"},
         everything,
         "modified " + a + "\ndeleted " + b + "\ndeleted dir " + sub + "\nevents dropped\n",
         false},
        {"--include matches the full path; a rename by either path",
         {"--include", "/(sub|b)$"},
         everything,
         "renamed " + a + " -> " + b + "\ndeleted " + b + "\ncreated dir " + sub + "\ndeleted dir " + sub +
             "\nevents dropped\n",
         false},
        {"--exclude leaves matching paths out",
         {"--exclude", "^" + dir + "/a$", "-e", "created,modified"},
         everything,
         "created dir " + sub + "\nevents dropped\n",
         false},
        {"--format",
         {"--format", "%e %k %p [%n] %w %%"},
         KernelRecord(FSE_RENAME, true, sub, W("sub -> 2")),
         "renamed dir " + sub + " [" + dir + "/sub\\x20-> 2] " + dir + " %\n",
         false},
        {"--timefmt goes in front of text lines",
         {"--timefmt", "at%%"},
         KernelRecord(FSE_CREATE_FILE, false, a),
         "at% created " + a + "\n",
         false},
        {"--timefmt also fills %T",
         {"--timefmt", "t%%", "--format", "%T %p"},
         KernelRecord(FSE_CREATE_FILE, false, a),
         "t% " + a + "\n",
         false},
        {"-0 ends records with NUL",
         {"-0"},
         KernelRecord(FSE_CREATE_FILE, false, a) + KernelRecord(FSE_DELETE, false, a),
         std::string("created " + a) + '\0' + "deleted " + a + '\0',
         false},
        {"-1 ends after the first event",
         {"-1"},
         KernelRecord(FSE_CREATE_FILE, false, a) + KernelRecord(FSE_DELETE, false, a),
         "created " + a + "\n",
         true},
        {"-1 counts only reported events",
         {"-1", "-e", "deleted"},
         KernelRecord(FSE_CREATE_FILE, false, a) + KernelRecord(FSE_DELETE, false, a),
         "deleted " + a + "\n",
         true},
    };
    for (const OutputCase& c : cases) {
        SCOPED_TRACE(c.name);
        DevicePipe device;
        ASSERT_TRUE(device.ok());
        // With -q fsgrab leaves out its line about watching, so the test can ask for an entirely
        // empty standard error at the end.
        std::vector<std::string> command = {FSGRAB, "--grabber", GRABBER_TWIN, "-q"};
        command.insert(command.end(), c.options.begin(), c.options.end());
        command.push_back(dir);
        FsgrabProcess fsgrab(command);
        device.CloseReadEnd();
        ASSERT_TRUE(device.Write(c.records));
        if (!c.endsByItself) {
            // The output has to be there before the interrupt goes out, or the signal could
            // overtake events still on their way. The waiting does not use the output up: it is
            // compared once more below.
            EXPECT_TRUE(fsgrab.WaitForOutput(c.output)) << fsgrab.PendingOutput() << fsgrab.ErrorText();
            fsgrab.Signal(SIGINT);
        }
        // In the cases with -1 no signal was sent, so coming back from this wait already shows
        // that fsgrab ended by itself.
        EXPECT_EQ(ExitStatus(fsgrab.Wait()), 0) << fsgrab.ErrorText();
        // Compared again after the exit, the output must still be the same, so nothing was added
        // after the expected text. For -1 this means that the second record left no line.
        EXPECT_EQ(fsgrab.PendingOutput(), c.output);
        EXPECT_EQ(fsgrab.ErrorText(), "");
    }
}

TEST_F(FsgrabOptionsTest, TimeoutEndsWithItsOwnStatusWhenNoEventCame) {
    DevicePipe device;
    ASSERT_TRUE(device.ok());
    // Events that are not reported do not count as coming.
    FsgrabProcess fsgrab({FSGRAB, "--grabber", GRABBER_TWIN, "-t", "1", "-e", "deleted", dir});
    device.CloseReadEnd();
    ASSERT_TRUE(device.Write(KernelRecord(FSE_CREATE_FILE, false, W("a"))));
    // Nothing interrupts fsgrab here; the one-second timeout alone ends it. Its status 3 differs
    // from 0 for a normal end, 1 for a failure and 2 for a mistake by the user.
    EXPECT_EQ(ExitStatus(fsgrab.Wait()), 3) << fsgrab.ErrorText();
    EXPECT_EQ(fsgrab.PendingOutput(), "");
}

TEST_F(FsgrabOptionsTest, OutfileIsAppendedToAndItsOwnWritesAreNotReported) {
    const std::string log = W("events.log");
    // The line already in the file shows that fsgrab appends: had it emptied the file on opening,
    // "earlier" would be gone from the text compared below.
    ASSERT_TRUE(KivTest::WriteFile(log, "earlier\n"));
    DevicePipe device;
    ASSERT_TRUE(device.ok());
    FsgrabProcess fsgrab({FSGRAB, "--grabber", GRABBER_TWIN, "-q", "-o", log, dir});
    device.CloseReadEnd();
    // The modification of the log comes first, so if it were reported it would stand in the file
    // before the created line.
    ASSERT_TRUE(
        device.Write(KernelRecord(FSE_CONTENT_MODIFIED, false, log) + KernelRecord(FSE_CREATE_FILE, false, W("a"))));
    const std::string expected = "earlier\ncreated " + W("a") + "\n";
    // Polls for about 5 seconds at most, 500 rounds of 10 ms, and stops as soon as the text is
    // right.
    for (int wait = 0; wait < 500 && ReadFile(log) != expected; ++wait) {
        usleep(10000);
    }
    EXPECT_EQ(ReadFile(log), expected);
    fsgrab.Signal(SIGINT);
    EXPECT_EQ(ExitStatus(fsgrab.Wait()), 0) << fsgrab.ErrorText();
    // With an output file given, standard output must get nothing, not even a copy.
    EXPECT_EQ(fsgrab.PendingOutput(), "");
}

TEST_F(FsgrabOptionsTest, DirectoriesComeFromAListFileOrStandardInput) {
    for (const char* dirName : {"one", "two", "three"}) {
        ASSERT_EQ(mkdir(W(dirName).c_str(), 0755), 0);
    }
    // The list has an empty line and a line ending in CR LF. The empty one must not count as a
    // directory, and the CR must not become part of the name "two".
    ASSERT_TRUE(KivTest::WriteFile(W("list"), W("one") + "\n\n" + W("two") + "\r\n"));
    struct Case {
        std::vector<std::string> options;
        std::string input;
    };
    // The second case feeds the list through standard input, and its last line has no newline but
    // must count all the same. Both cases name the same three directories.
    const std::vector<Case> cases = {
        {{"--fromfile", W("list"), W("three")}, ""},
        {{"--fromfile", "-", W("three")}, W("one") + "\n" + W("two")},
    };
    for (const Case& c : cases) {
        DevicePipe device;
        ASSERT_TRUE(device.ok());
        std::vector<std::string> command = {FSGRAB, "--grabber", GRABBER_TWIN, "--json"};
        command.insert(command.end(), c.options.begin(), c.options.end());
        FsgrabProcess fsgrab(command, false, c.input);
        device.CloseReadEnd();
        // The command line's directories come first, then the list's.
        ASSERT_TRUE(fsgrab.WaitForError("fsgrab: watching 3 directories\n")) << fsgrab.ErrorText();
        // The order of the watches is three, one, two, so an event in "two" carries cookie 3 and
        // one in "three" carries cookie 1. Numbering the list first would make them 2 and 3.
        ASSERT_TRUE(device.Write(KernelRecord(FSE_CREATE_FILE, false, W("two/x")) +
                                 KernelRecord(FSE_CREATE_FILE, false, W("three/y"))));
        std::string line;
        ASSERT_TRUE(fsgrab.NextLine(line)) << fsgrab.ErrorText();
        EXPECT_EQ(WithoutTime(line), R"({"event":"created","kind":"file","path":")" + W("two/x") + R"(","watch":")" +
                                         W("two") + R"(","cookie":3})");
        ASSERT_TRUE(fsgrab.NextLine(line)) << fsgrab.ErrorText();
        EXPECT_EQ(WithoutTime(line), R"({"event":"created","kind":"file","path":")" + W("three/y") + R"(","watch":")" +
                                         W("three") + R"(","cookie":1})");
        fsgrab.Signal(SIGINT);
        EXPECT_EQ(ExitStatus(fsgrab.Wait()), 0);
    }
}

TEST_F(FsgrabOptionsTest, SaysWhenItWatchesUnlessQuiet) {
    for (bool quiet : {false, true}) {
        DevicePipe device;
        ASSERT_TRUE(device.ok());
        std::vector<std::string> command = {FSGRAB, "--grabber", GRABBER_TWIN, dir};
        // The option comes after the directory here, so this also shows that options are taken in
        // that place.
        if (quiet) {
            command.push_back("--quiet");
        }
        FsgrabProcess fsgrab(command);
        device.CloseReadEnd();
        // An event shows that the grabber is awake, and so past the line.
        ASSERT_TRUE(device.Write(KernelRecord(FSE_CREATE_FILE, false, W("a"))));
        std::string line;
        ASSERT_TRUE(fsgrab.NextLine(line)) << fsgrab.ErrorText();
        fsgrab.Signal(SIGINT);
        EXPECT_EQ(ExitStatus(fsgrab.Wait()), 0);
        // The whole text is compared, so neither the grabber's messages nor its end may show up
        // without -v. A single directory is counted in the singular.
        EXPECT_EQ(fsgrab.ErrorText(), quiet ? "" : "fsgrab: watching 1 directory\n");
    }
}

TEST_F(FsgrabOptionsTest, MistakesAreNamedAndNothingIsStarted) {
    // The grabber in this test only makes this file; if it is missing afterwards, the grabber
    // never ran.
    const std::string marker = W("grabber-ran");
    const std::string grabber = WriteScript("marker.sh", "touch '" + marker + "'\n");
    const std::string tryHelp = "Try 'fsgrab --help' for more information.\n";
    struct Case {
        std::vector<std::string> options;
        std::string error;
    };
    // Errors in the options themselves end with the hint about the help, while a file that cannot
    // be read or opened gets the system's reason and no hint. A short option is named by its long
    // form, so "-t soon" is reported as '--timeout', and "--outfile=" with nothing after the sign
    // counts as given without a file.
    const std::vector<Case> cases = {
        {{"--include", "a("}, "fsgrab: option '--include': bad pattern 'a(': Unmatched ( or \\(\n" + tryHelp},
        {{"--exclude", "[z-a]"}, "fsgrab: option '--exclude': bad pattern '[z-a]': Invalid range end\n" + tryHelp},
        {{"--format", "%e %x"},
         "fsgrab: bad format '%e %x': unknown directive '%x' (known: %e %k %p %n %w %T %%)\n" + tryHelp},
        {{"--format", "%p", "--json"}, "fsgrab: --format and --json do not go together\n" + tryHelp},
        {{"-e", "created,moved"},
         "fsgrab: unknown event 'moved' in 'created,moved' (the events are created, deleted, renamed and "
         "modified)\n" +
             tryHelp},
        {{"-t", "soon"}, "fsgrab: option '--timeout' needs a whole number of seconds, not 'soon'\n" + tryHelp},
        {{"--outfile="}, "fsgrab: option '--outfile' needs a file\n" + tryHelp},
        {{"--fromfile", W("missing")},
         "fsgrab: cannot read the list '" + W("missing") + "' of --fromfile: No such file or directory\n"},
        {{"-o", W("missing/out")},
         "fsgrab: cannot open the output file '" + W("missing/out") + "': No such file or directory\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> command = {FSGRAB, "--grabber", grabber};
        command.insert(command.end(), c.options.begin(), c.options.end());
        // A good directory is added to every command, so the mistake under test is the only thing
        // wrong with it.
        command.push_back(dir);
        FsgrabProcess fsgrab(command);
        EXPECT_EQ(ExitStatus(fsgrab.Wait()), 2) << c.options[0];
        EXPECT_EQ(fsgrab.ErrorText(), c.error);
        EXPECT_EQ(access(marker.c_str(), F_OK), -1) << c.options[0] << ": the grabber was started";
    }
}

// Closed, descriptor 1 would be taken by the first pipe fsgrab makes; a write
// meant for the output would then go to the grabber.
TEST_F(FsgrabOptionsTest, AClosedStandardOutputAtStartIsAnErrorUnlessTheOutputGoesElsewhere) {
    const std::string marker = W("grabber-ran");
    const std::string grabber = WriteScript("marker.sh", "touch '" + marker + "'\n");
    // The ">&-" closes descriptor 1 before fsgrab takes the shell's place. The paths are passed as
    // $0, $1 and $2 and not pasted into the script, so the shell does not interpret what is in
    // them.
    FsgrabProcess closed({"/bin/sh", "-c", "exec \"$0\" --grabber \"$1\" \"$2\" >&-", FSGRAB, grabber, dir});
    EXPECT_EQ(ExitStatus(closed.Wait()), 1);
    EXPECT_EQ(closed.ErrorText(),
              "fsgrab: standard output is closed: there is nowhere to write (give -o FILE or --syslog instead)\n");
    EXPECT_EQ(access(marker.c_str(), F_OK), -1) << "the grabber was started";

    DevicePipe device;
    ASSERT_TRUE(device.ok());
    const std::string log = W("out.log");
    // The same closed output is accepted once -o names a file. The twin replaces the marker script
    // here, because this time the grabber has to run and deliver an event.
    FsgrabProcess elsewhere(
        {"/bin/sh", "-c", "exec \"$0\" --grabber \"$1\" -q -o \"$2\" \"$3\" >&-", FSGRAB, GRABBER_TWIN, log, dir});
    device.CloseReadEnd();
    ASSERT_TRUE(device.Write(KernelRecord(FSE_CREATE_FILE, false, W("a"))));
    // The file may not exist yet, which reads as empty, so the loop covers both its creation and
    // the first write.
    for (int wait = 0; wait < 500 && ReadFile(log).empty(); ++wait) {
        usleep(10000);
    }
    EXPECT_EQ(ReadFile(log), "created " + W("a") + "\n");
    // The exec in the shell command makes fsgrab the process that gets this signal and whose
    // status is read next.
    elsewhere.Signal(SIGINT);
    EXPECT_EQ(ExitStatus(elsewhere.Wait()), 0) << elsewhere.ErrorText();
}

// Watches go by path: moved away or deleted, the directory takes its watch's
// view along, which fsgrab says once, and goes on.
TEST_F(FsgrabOptionsTest, AWatchedDirectoryThatGoesIsReportedOnceAndWatchingGoesOn) {
    struct Case {
        bool recursive;
        bool deleted;
    };
    // Both ways of losing the directory are tried with and without -r, since the warning must be
    // the same in all four.
    for (const Case& c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
        SCOPED_TRACE(std::string(c.recursive ? "-r, " : "") + (c.deleted ? "deleted" : "moved away"));
        const std::string watched = W("watched"), other = W("other");
        ASSERT_EQ(mkdir(watched.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
        DevicePipe device;
        ASSERT_TRUE(device.ok());
        std::vector<std::string> command = {FSGRAB, "--grabber", GRABBER_TWIN, watched, other};
        if (c.recursive) {
            command.push_back("-r");
        }
        FsgrabProcess fsgrab(command);
        device.CloseReadEnd();
        // The directory must not go before fsgrab has taken it on; gone any sooner, it could be
        // refused as missing at the start, which is another error.
        ASSERT_TRUE(fsgrab.WaitForError("fsgrab: watching 2 directories\n")) << fsgrab.ErrorText();
        // Both calls return 0 on success. No record is written for the change, so fsgrab has to
        // find it out from the path itself.
        ASSERT_EQ(c.deleted ? rmdir(watched.c_str()) : rename(watched.c_str(), W("moved").c_str()), 0);
        const std::string warning = "fsgrab: '" + watched +
                                    "' has been moved away or deleted: its watch now sees nothing, until a "
                                    "directory is there again\n";
        EXPECT_TRUE(fsgrab.WaitForError(warning)) << fsgrab.ErrorText();
        // This event is sent only after the warning has been seen, so its line proves that the
        // other watch outlived the loss.
        ASSERT_TRUE(device.Write(KernelRecord(FSE_CREATE_FILE, false, other + "/a")));
        std::string line;
        EXPECT_TRUE(fsgrab.NextLine(line)) << fsgrab.ErrorText();
        EXPECT_EQ(line, "created " + other + "/a");
        fsgrab.Signal(SIGINT);
        EXPECT_EQ(ExitStatus(fsgrab.Wait()), 0);
        // After the exit the text is complete, and comparing all of it shows that the warning came
        // once and was not repeated while the watch went on.
        EXPECT_EQ(fsgrab.ErrorText(), "fsgrab: watching 2 directories\n" + warning) << "said once";
        // The next round makes the directories again under the same names, and mkdir fails on one
        // that is still there.
        KivTest::RemoveTree(W("moved"));
        KivTest::RemoveTree(other);
    }
}

}  // namespace
