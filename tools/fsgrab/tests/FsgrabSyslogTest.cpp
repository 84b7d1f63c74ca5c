// fsgrab --syslog, read back from a system log socket of the test's own. A
// program of its own: the socket needs a private /dev for the whole process.

#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "DevicePipe.h"
#include "FsgrabProcess.h"
#include "FsgrabTestSupport.h"
#include "PrivateFilesystems.h"
#include "PrivateSyslog.h"
#include "RecordBatch.h"

namespace {

using namespace KivFileEvent;

// Each test gets its own log, while the private mount namespace is shared by the whole process.
// Tests start fsgrab with --syslog, then take its records from the log in order through
// ExpectRecords and NextRecord.
class FsgrabSyslogTest : public TempDirTest {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root: a private /dev/log";
        TempDirTest::SetUp();
        // A static initialiser runs once per process, so later tests reuse the namespace and the
        // first outcome: empty on success, otherwise the error, which then fails each of them.
        static std::string entered = [] {
            std::string error;
            return KivTest::EnterPrivateMountNamespace(error) ? std::string() : error;
        }();
        ASSERT_EQ(entered, "");
        log.reset(new KivTest::PrivateSyslog());
        ASSERT_TRUE(log->ok()) << log->error;
    }
    void TearDown() override {
        log.reset();
        // GoogleTest calls TearDown even after SetUp has skipped; the base SetUp has not run then,
        // and dir is still empty.
        if (!dir.empty()) TempDirTest::TearDown();
    }

    // The next record's priority and message; the tag must be fsgrab's.
    bool NextRecord(int& priority, std::string& message) {
        std::string record;
        if (!log->Next(record)) return false;
        // For "<14>... fsgrab[77]: created /x", close is 3, so the priority is the two characters
        // from index 1, and the message starts three past colon, after "]: ". The search for "]: "
        // starts at the tag, so a later one in a path stays in the message.
        size_t close = record.find('>');
        size_t tag = record.find(" fsgrab[");
        size_t colon = record.find("]: ", tag);
        if (record[0] != '<' || close == std::string::npos || tag == std::string::npos || colon == std::string::npos) {
            ADD_FAILURE() << "not a record of fsgrab: " << record;
            return false;
        }
        priority = std::stoi(record.substr(1, close - 1));
        message = record.substr(colon + 3);
        return true;
    }

    struct Expected {
        int priority;  // facility user (8) with info (6) or err (3)
        std::string message;
    };

    void ExpectRecords(const std::vector<Expected>& expected, bool json = false) {
        for (const Expected& e : expected) {
            int priority = 0;
            std::string message;
            // A fatal failure here leaves only this helper; the calling test goes on to stop
            // fsgrab and check its status.
            ASSERT_TRUE(NextRecord(priority, message)) << "no record \"" << e.message << "\"";
            EXPECT_EQ(priority, e.priority) << message;
            EXPECT_EQ(json ? WithoutTime(message) : message, e.message);
        }
    }

    std::unique_ptr<KivTest::PrivateSyslog> log;
};

TEST_F(FsgrabSyslogTest, EachEventIsOneRecordInTextOrJson) {
    const std::string a = dir + "/a", b = dir + "/b";
    for (bool json : {false, true}) {
        DevicePipe device;
        ASSERT_TRUE(device.ok());
        std::vector<std::string> command = {FSGRAB, "--grabber", GRABBER_TWIN, "-q", "--syslog", dir};
        if (json) command.push_back("--json");
        FsgrabProcess fsgrab(command);
        // Closed only after the constructor has forked, so the child already has its own copy of
        // the descriptor.
        device.CloseReadEnd();
        ASSERT_TRUE(device.Write(KernelRecord(FSE_CREATE_FILE, false, a) + KernelRecord(FSE_RENAME, false, a, b)));
        if (json) {
            ExpectRecords(
                {{14, R"({"event":"created","kind":"file","path":")" + a + R"(","watch":")" + dir + R"(","cookie":1})"},
                 {14, R"({"event":"renamed","kind":"file","path":")" + a + R"(","new_path":")" + b + R"(","watch":")" +
                          dir + R"(","cookie":1})"}},
                true);
        } else {
            ExpectRecords({{14, "created " + a}, {14, "renamed " + a + " -> " + b}});
        }
        // Both records have been read by now, so the interrupt cannot overtake the events.
        fsgrab.Signal(SIGINT);
        int status = fsgrab.Wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << fsgrab.ErrorText();
        // Wait collects standard output until it ends, and no line was taken from it, so this
        // covers the whole run.
        EXPECT_EQ(fsgrab.PendingOutput(), "") << "nothing on standard output";
    }
}

TEST_F(FsgrabSyslogTest, ErrorsGoThereToo) {
    const std::string grabber = WriteScript("grabber.sh", "echo 'grabber trouble'\nexit 3\n");
    FsgrabProcess fsgrab({FSGRAB, "--grabber", grabber, "--syslog", dir});
    int status = fsgrab.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    // Both are errors, 8 + 3 = 11: the script's own output line, prefixed with "grabber: ", then
    // fsgrab's report of exit status 3, while fsgrab itself exits with 1.
    ExpectRecords({{11, "grabber: grabber trouble"}, {11, "the grabber ended on its own, by exit status 3"}});
    EXPECT_NE(fsgrab.ErrorText().find("fsgrab: the grabber ended on its own, by exit status 3\n"), std::string::npos)
        << "and on standard error: " << fsgrab.ErrorText();
}

}  // namespace
