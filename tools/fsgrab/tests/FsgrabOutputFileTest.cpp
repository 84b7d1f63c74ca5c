// -o FILE as an attacker would try it: user nobody prepares the place of the
// output file, root runs fsgrab, and nothing of fsgrab's may land in a file
// that is not its own to write.

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "FsgrabProcess.h"
#include "FsgrabTestSupport.h"
#include "RunInChild.h"
#include "ScratchFiles.h"

namespace {

constexpr uid_t kNobody = 65534;

std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

int ExitStatus(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + status;
}

// Runs `body` as user nobody, in a child.
bool AsNobody(const std::function<bool()>& body) {
    return KivTest::RunInChild([&] {
               return setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0 && body();
           }) > 0;
}

enum class Place {
    UserOwned,           // a directory of nobody's, 0755
    StickyWorldWritable  // root's, 1777, as /tmp
};

enum class Planted {
    SymlinkToRootFile,   // nobody: ln -s <root's 0600 file> FILE
    OwnFile,             // nobody: an empty file of their own
    Fifo,                // nobody: mkfifo FILE
    HardLinkToRootFile,  // a second link to root's file, as protected_hardlinks=0 would let nobody make
    RootOwnFile,         // root's own file with one link: accepted
};

class FsgrabOutputFileTest : public TempDirTest {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root, to act as another user";
        TempDirTest::SetUp();
        // The grabber is never reached when the output is refused; when it is,
        // it ends at once.
        grabber = WriteScript("grabber.sh", "exit 0\n");
        secret = dir + "/root-secret";
        ASSERT_TRUE(KivTest::WriteFile(secret, "root's own\n"));
        ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    }

    std::string MakePlace(Place place) {
        const std::string path = dir + (place == Place::UserOwned ? "/user" : "/sticky");
        EXPECT_EQ(mkdir(path.c_str(), 0755), 0);
        if (place == Place::UserOwned) {
            EXPECT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
        } else {
            EXPECT_EQ(chmod(path.c_str(), 01777), 0);
        }
        return path;
    }

    std::string grabber;
    std::string secret;
};

TEST_F(FsgrabOutputFileTest, WhatAnotherUserPlantsIsRefusedAndLeftUntouched) {
    struct Case {
        Place place;
        Planted planted;
        std::string reason;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {Place::UserOwned, Planted::SymlinkToRootFile, "it is a symbolic link, which is never followed"},
        {Place::StickyWorldWritable, Planted::SymlinkToRootFile, "it is a symbolic link, which is never followed"},
        {Place::UserOwned, Planted::OwnFile, "it belongs to another user, in a directory that others can write"},
        {Place::StickyWorldWritable, Planted::OwnFile,
         "it belongs to another user, in a directory that others can write"},
        {Place::UserOwned, Planted::Fifo, "not a regular file"},
        {Place::StickyWorldWritable, Planted::Fifo, "not a regular file"},
        {Place::UserOwned, Planted::HardLinkToRootFile, "it has other links, in a directory that others can write"},
        {Place::StickyWorldWritable, Planted::RootOwnFile, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.place)) + "/" + std::to_string(static_cast<int>(c.planted)));
        const std::string place = MakePlace(c.place);
        const std::string file = place + "/events.log";
        switch (c.planted) {
            case Planted::SymlinkToRootFile:
                ASSERT_TRUE(AsNobody([&] { return symlink(secret.c_str(), file.c_str()) == 0; }));
                break;
            case Planted::OwnFile:
                ASSERT_TRUE(AsNobody([&] { return KivTest::WriteFile(file, ""); }));
                break;
            case Planted::Fifo:
                ASSERT_TRUE(AsNobody([&] { return mkfifo(file.c_str(), 0666) == 0; }));
                break;
            case Planted::HardLinkToRootFile:
                ASSERT_EQ(link(secret.c_str(), file.c_str()), 0);
                break;
            case Planted::RootOwnFile:
                ASSERT_TRUE(KivTest::WriteFile(file, ""));
                break;
        }
        // A file name the user controls, as a line fsgrab would write.
        FsgrabProcess fsgrab({FSGRAB, "--grabber", grabber, "-o", file, dir});
        const int status = ExitStatus(fsgrab.Wait());
        if (c.reason.empty()) {
            EXPECT_NE(status, 2) << fsgrab.ErrorText();
            EXPECT_EQ(fsgrab.ErrorText().find("cannot open the output file"), std::string::npos);
        } else {
            EXPECT_EQ(status, 2);
            EXPECT_EQ(fsgrab.ErrorText(), "fsgrab: cannot open the output file '" + file + "': " + c.reason + "\n");
        }
        EXPECT_EQ(ReadFile(secret), "root's own\n");
        struct stat info;
        ASSERT_EQ(stat(secret.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u);
        KivTest::RemoveTree(place);
        unlink(secret.c_str());
        ASSERT_TRUE(KivTest::WriteFile(secret, "root's own\n"));
        ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    }
}

// File names from a private tree are for the owner of the output alone, even
// under a umask that would let everyone read them.
TEST_F(FsgrabOutputFileTest, ANewFileIsReadableByItsOwnerOnly) {
    for (const char* umaskValue : {"000", "022", "077"}) {
        SCOPED_TRACE(umaskValue);
        const std::string file = dir + "/new-" + umaskValue + ".log";
        FsgrabProcess fsgrab({"/bin/sh", "-c", std::string("umask ") + umaskValue + "; exec \"$@\"", "sh", FSGRAB,
                              "--grabber", grabber, "-o", file, dir});
        fsgrab.Wait();
        struct stat info;
        ASSERT_EQ(lstat(file.c_str(), &info), 0) << fsgrab.ErrorText();
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(info.st_mode & 07777, 0600u);
        EXPECT_EQ(info.st_uid, 0u);
    }
}

}  // namespace
