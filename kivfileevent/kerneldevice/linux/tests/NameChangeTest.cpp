// Changes whose records must let a reader rebuild the tree: exchanges, events
// the kernel merged while they were queued, and files without a name. Each
// case is made by child processes while nothing is read, so that the kernel
// queues (and merges) all of it before the backend sees any.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "DeviceTestSupport.h"
#include "FilesystemKinds.h"

namespace KivFileEventTest {
namespace {

using KivTest::FilesystemKind;

// A device session, and a filesystem of the test's own mounted after it, so
// that nothing else happens there.
class NameChanges : public ::testing::TestWithParam<FilesystemKind> {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root: fanotify filesystem marks need CAP_SYS_ADMIN";
        std::string error;
        ASSERT_TRUE(EnterPrivateMountNamespace(error)) << error;
        ASSERT_TRUE(session.Start(error)) << error;
        filesystem = std::make_unique<KivTest::TestFilesystem>(GetParam());
        root = filesystem->path;
        ASSERT_FALSE(root.empty()) << filesystem->error;
        session.clone.AddWatchedDirectory(root, true);
        // The read that follows a mount-table change marks the new filesystem.
        char buffer[4096];
        ASSERT_GE(session.clone.Read(buffer, sizeof buffer), 0);
    }

    DeviceSession session;
    std::unique_ptr<KivTest::TestFilesystem> filesystem;
    std::string root;
};

using Step = std::function<bool(const std::string& dir)>;

Step Touch(const std::string& name) {
    return [name](const std::string& dir) { return WriteFile(dir + "/" + name, ""); };
}
Step Append(const std::string& name) {
    return [name](const std::string& dir) { return WriteFile(dir + "/" + name, "more\n", O_WRONLY | O_APPEND); };
}
Step MakeDir(const std::string& name) {
    return [name](const std::string& dir) { return mkdir((dir + "/" + name).c_str(), 0755) == 0; };
}
Step RemoveDir(const std::string& name) {
    return [name](const std::string& dir) { return rmdir((dir + "/" + name).c_str()) == 0; };
}
Step Unlink(const std::string& name) {
    return [name](const std::string& dir) { return unlink((dir + "/" + name).c_str()) == 0; };
}
Step Rename(const std::string& from, const std::string& to) {
    return [from, to](const std::string& dir) {
        return rename((dir + "/" + from).c_str(), (dir + "/" + to).c_str()) == 0;
    };
}
Step Exchange(const std::string& first, const std::string& second) {
    return [first, second](const std::string& dir) {
        return renameat2(AT_FDCWD, (dir + "/" + first).c_str(), AT_FDCWD, (dir + "/" + second).c_str(),
                         RENAME_EXCHANGE) == 0;
    };
}
Step Link(const std::string& from, const std::string& to) {
    return
        [from, to](const std::string& dir) { return link((dir + "/" + from).c_str(), (dir + "/" + to).c_str()) == 0; };
}
// A file made without a name and written; given `name` afterwards unless it is empty.
Step Unnamed(const std::string& name) {
    return [name](const std::string& dir) {
        int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY, 0644);
        if (fd < 0) return false;
        bool ok = write(fd, "unnamed\n", 8) == 8;
        if (ok && !name.empty()) ok = linkat(fd, "", AT_FDCWD, (dir + "/" + name).c_str(), AT_EMPTY_PATH) == 0;
        return close(fd) == 0 && ok;
    };
}
Step All(std::vector<Step> steps) {
    return [steps](const std::string& dir) {
        for (const Step& step : steps)
            if (!step(dir)) return false;
        return true;
    };
}
Step Nothing() {
    return [](const std::string&) { return true; };
}

struct NameCase {
    const char* name;
    Step setup;               // by the test process itself: never reported
    std::vector<Step> steps;  // each in a child of its own; one child's queued events may merge
    std::vector<std::string> expected;
};

std::vector<NameCase> NameCases() {
    return {
        // The second half of an exchange reads as the creation of the first
        // name: replayed after the rename over the second name, both names
        // end up with what they hold now.
        {"exchange of two files", All({Touch("a"), Touch("b")}), {Exchange("a", "b")}, {"3 a b", "0 a"}},
        {"exchange of a directory and a file, then both in use",
         All({MakeDir("d"), Touch("d/x"), Touch("f")}),
         {Exchange("d", "f"), Touch("f/y"), Append("d")},
         {"3 d/ f/", "0 d", "0 f/y", "4 d"}},
        {"exchange across directories",
         All({MakeDir("p"), MakeDir("q"), Touch("p/a"), MakeDir("q/b")}),
         {Exchange("p/a", "q/b")},
         {"3 p/a q/b", "7 p/a/"}},
        // The same two names with the same object twice is not an exchange.
        {"replace, then rename back",
         All({Touch("a"), Touch("b")}),
         {All({Rename("a", "b"), Rename("b", "a")})},
         {"3 a b", "3 b a"}},
        // Merged into one event: its name holds the object when it is read,
        // so the removal comes first.
        {"link, unlink and link again",
         Touch("a"),
         {All({Link("a", "b"), Unlink("b"), Link("a", "b")})},
         {"1 b", "0 b"}},
        {"create, write and delete", Nothing(), {All({Touch("c"), Append("c"), Unlink("c")})}, {"0 c", "4 c", "1 c"}},
        {"create, delete, and a new file of the same name",
         Nothing(),
         {All({Touch("c"), Unlink("c"), Touch("c")})},
         {"0 c", "1 c", "0 c"}},
        {"a file without a name, written", Nothing(), {Unnamed("")}, {}},
        {"a file without a name, written and then named", Nothing(), {Unnamed("named")}, {"0 named"}},
        // A real file with the kernel's look of one without a name: its
        // write waits for what becomes of the name, and is written before
        // that, with the paths of then.
        {"a file named like one without a name, written, its directory moved, then removed",
         All({MakeDir("p"), Touch("p/#42")}),
         {Append("p/#42"), Rename("p", "q"), Unlink("q/#42")},
         {"3 p/ q/", "4 q/#42", "1 q/#42"}},
        {"a file named like one without a name, written, then exchanged with a directory",
         All({MakeDir("b"), Touch("#42")}),
         {Append("#42"), Exchange("b", "#42"), RemoveDir("#42")},
         {"4 #42", "3 b/ #42/", "0 b", "1 #42/"}},
        {"a file named like one without a name, written by two processes, then exchanged with a directory",
         All({MakeDir("b"), Touch("#42")}),
         {Append("#42"), Append("#42"), Exchange("b", "#42"), RemoveDir("#42")},
         {"4 #42", "4 #42", "3 b/ #42/", "0 b", "1 #42/"}},
        // Named files whose name is gone before the read keep their writes.
        {"written, then removed", Touch("a"), {Append("a"), Unlink("a")}, {"4 a", "1 a"}},
        {"written, then renamed", Touch("a"), {Append("a"), Rename("a", "b")}, {"4 a", "3 a b"}},
        {"written, then its directory renamed",
         Nothing(),
         {MakeDir("p"), Touch("p/a"), Append("p/a"), Rename("p", "q")},
         {"7 p/", "0 p/a", "4 p/a", "3 p/ q/"}},
    };
}

enum class Read { Through, Lost, NeverCame };

// Makes `marker` in `dir` from a child and reads until its record comes;
// `lines` receives the records before it. Lost when events were dropped on
// the way (the marker's own among them, perhaps).
Read ReadThrough(DeviceSession& session, const std::string& dir, const std::string& marker,
                 std::vector<std::string>& lines) {
    if (RunInChild([&] { return WriteFile(dir + "/" + marker, ""); }) < 0) return Read::NeverCame;
    std::string error;
    auto records = session.CollectUntil(
        dir,
        [&](const std::vector<Record>& got) {
            for (const Record& record : got)
                if (record.type == 999 || Render(record, dir) == "0 " + marker) return true;
            return false;
        },
        error);
    EXPECT_EQ(error, "");
    lines = RenderAll(records, dir, true);
    auto found = std::find(lines.begin(), lines.end(), "0 " + marker);
    bool lost = std::find(lines.begin(), found, "999") != found;
    if (found == lines.end() && !lost) return Read::NeverCame;
    lines.erase(found, lines.end());
    return lost ? Read::Lost : Read::Through;
}

TEST_P(NameChanges, RecordsReplayToTheTreeAsItIs) {
    std::vector<NameCase> cases = NameCases();
    for (size_t index = 0; index < cases.size(); ++index) {
        const NameCase& change = cases[index];
        SCOPED_TRACE(change.name);
        // The backend marks every filesystem, and a busy machine can overflow
        // the queue meanwhile: an attempt that lost events is not judged.
        bool judged = false;
        for (int attempt = 0; attempt < 5 && !judged; ++attempt) {
            std::string dir = root + "/case" + std::to_string(index) + "-" + std::to_string(attempt);
            ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
            ASSERT_TRUE(change.setup(dir));
            // Caught up first, so that what the steps queue is read in one go.
            std::vector<std::string> lines;
            Read start = ReadThrough(session, dir, "start", lines);
            ASSERT_NE(start, Read::NeverCame) << "the start of the case never came";
            if (start == Read::Lost) continue;
            for (const Step& step : change.steps)
                ASSERT_GT(RunInChild([&] { return step(dir); }), 0) << "a step failed";
            Read end = ReadThrough(session, dir, "end", lines);
            ASSERT_NE(end, Read::NeverCame) << "the end of the case never came";
            if (end == Read::Lost) continue;
            EXPECT_EQ(lines, change.expected);
            judged = true;
        }
        EXPECT_TRUE(judged) << "events were lost in every attempt";
    }
}

INSTANTIATE_TEST_SUITE_P(Quiet, NameChanges, ::testing::Values(FilesystemKind::Tmpfs, FilesystemKind::Ext4),
                         KivTest::NameOfFilesystemKind());

}  // namespace
}  // namespace KivFileEventTest
