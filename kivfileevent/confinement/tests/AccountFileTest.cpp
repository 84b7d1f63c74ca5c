// The grabber's own account as /etc/passwd names it, and what a user who
// could write or replace that file might try to make of it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "ScratchFiles.h"
#include "UserSwitch.h"

namespace {

using KivFileEvent::Identity;
using KivFileEvent::IdentityFromAccountFile;

// The uid and gid of our line differ (990 and 989), so a reader that swapped the two fields would
// fail the test.
const char kRoot[] = "root:x:0:0:root:/root:/bin/bash\n";
const char kNobody[] = "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n";
const char kOurs[] = "fseventgrabber:x:990:989::/nonexistent:/usr/sbin/nologin\n";

enum class Shape { Plain, WritableByGroup, WritableByOthers, OwnedByNobody, LinkToGoodFile, Directory };

// When `found` is false the test also expects the identity to keep its defaults, 65534 for both
// ids.
struct Case {
    const char* name;
    std::string text;
    Shape shape;
    bool found;  // as 990:989
};

// GoogleTest finds this by argument lookup and prints the case's name instead of the raw bytes of
// the struct.
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

class AccountFile : public ::testing::TestWithParam<Case> {};

TEST_P(AccountFile, NamesTheAccountOnlyWhenTheFileAndItsLineCanBeTrusted) {
    const Case& c = GetParam();
    // Asked before anything is created, since the chown below would fail for an ordinary user.
    if (geteuid() != 0 && c.shape == Shape::OwnedByNobody) GTEST_SKIP() << "needs root to give the file away";
    KivTest::TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string good = dir.path + "/good";
    const std::string path = dir.path + "/passwd";
    {
        // For the link case the text goes to `good`, which leaves `path` free for symlink. The
        // block closes the stream, so the text is on disk before the file is read.
        std::ofstream out(c.shape == Shape::LinkToGoodFile ? good : path);
        out << c.text;
    }
    switch (c.shape) {
        case Shape::Plain:
            ASSERT_EQ(chmod(path.c_str(), 0644), 0);
            break;
        case Shape::WritableByGroup:
            ASSERT_EQ(chmod(path.c_str(), 0664), 0);
            break;
        case Shape::WritableByOthers:
            // 0646 sets the write bit of others but not the group's, so each of the two bits is
            // tested alone.
            ASSERT_EQ(chmod(path.c_str(), 0646), 0);
            break;
        case Shape::OwnedByNobody:
            // The mode is a good one here, so only the owner can be the reason for the refusal.
            ASSERT_EQ(chmod(path.c_str(), 0644), 0);
            ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0) << std::strerror(errno);
            break;
        case Shape::LinkToGoodFile:
            ASSERT_EQ(chmod(good.c_str(), 0644), 0);
            // O_NOFOLLOW makes the open itself fail, before any owner is looked at; that is why
            // this case also runs without root.
            ASSERT_EQ(symlink(good.c_str(), path.c_str()), 0);
            break;
        case Shape::Directory:
            // The text was written to a plain file of this name, which must go before mkdir can
            // take it.
            ASSERT_EQ(unlink(path.c_str()), 0);
            ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
            break;
    }
    // Owned by root, as /etc/passwd is, unless the case says otherwise.
    if (geteuid() != 0 && c.shape != Shape::LinkToGoodFile) GTEST_SKIP() << "needs root to own the file as root";

    Identity identity;
    EXPECT_EQ(IdentityFromAccountFile(path.c_str(), "fseventgrabber", identity), c.found);
    EXPECT_EQ(identity.uid, c.found ? 990u : 65534u);
    EXPECT_EQ(identity.gid, c.found ? 989u : 65534u);
    // Unlinking `path` removes only the link, so its target goes separately.
    if (c.shape == Shape::LinkToGoodFile) unlink(good.c_str());
    if (c.shape == Shape::Directory) rmdir(path.c_str());
    unlink(path.c_str());
}

// Of the other lines only nobody's uid is gathered for comparison: root's ids are 0, which ParseId
// refuses.
const std::string kUsual = std::string(kRoot) + kNobody + kOurs;

// The malformed ids fail in different places: "99O" parses as 99 and "+990" as 990, but neither
// reads the same when written back; 4294967295 is 0xFFFFFFFF, just past the range.
// "fseventgrabber2" does not match because the prefix sought includes the colon. UidNobody has
// valid numbers but shares 65534 with nobody's line. The last argument names each test, so the
// names must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, AccountFile,
    ::testing::Values(
        Case{"Present", kUsual, Shape::Plain, true},
        Case{"LastLineWithoutNewline", std::string(kRoot) + "fseventgrabber:x:990:989::/:/bin/false", Shape::Plain,
             true},
        Case{"Absent", std::string(kRoot) + kNobody, Shape::Plain, false}, Case{"Empty", "", Shape::Plain, false},
        Case{"OnlyALongerName", std::string(kRoot) + "fseventgrabber2:x:990:989::/:/bin/false\n", Shape::Plain, false},
        Case{"NamedTwice", kUsual + "fseventgrabber:x:991:991::/:/bin/false\n", Shape::Plain, false},
        Case{"UidRoot", std::string(kRoot) + "fseventgrabber:x:0:989::/:/bin/false\n", Shape::Plain, false},
        Case{"GidRoot", std::string(kRoot) + "fseventgrabber:x:990:0::/:/bin/false\n", Shape::Plain, false},
        Case{"UidShared", kUsual + "other:x:990:990::/:/bin/sh\n", Shape::Plain, false},
        Case{"UidNobody", std::string(kNobody) + "fseventgrabber:x:65534:65534::/:/bin/false\n", Shape::Plain, false},
        Case{"UidNotANumber", std::string(kRoot) + "fseventgrabber:x:99O:989::/:/bin/false\n", Shape::Plain, false},
        Case{"UidWithSign", std::string(kRoot) + "fseventgrabber:x:+990:989::/:/bin/false\n", Shape::Plain, false},
        Case{"UidTooLarge", std::string(kRoot) + "fseventgrabber:x:4294967295:989::/:/bin/false\n", Shape::Plain,
             false},
        Case{"TooFewFields", std::string(kRoot) + "fseventgrabber:x:990\n", Shape::Plain, false},
        Case{"WritableByGroup", kUsual, Shape::WritableByGroup, false},
        Case{"WritableByOthers", kUsual, Shape::WritableByOthers, false},
        Case{"OwnedByNobody", kUsual, Shape::OwnedByNobody, false},
        Case{"ALinkToAGoodFile", kUsual, Shape::LinkToGoodFile, false},
        Case{"ADirectory", kUsual, Shape::Directory, false}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

// IdentityFromEnvironment ignores the false result and goes on with these defaults, so they must
// stay untouched.
TEST(AccountFile, AMissingFileLeavesNobody) {
    Identity identity;
    EXPECT_FALSE(IdentityFromAccountFile("/nonexistent/passwd", "fseventgrabber", identity));
    EXPECT_EQ(identity.uid, 65534u);
    EXPECT_EQ(identity.gid, 65534u);
}

}  // namespace
