/*
 * Runs ResolveWatchDirectory against a small real tree made anew for each test: a directory, a
 * plain file and a symbolic link to the directory. Different spellings of the directory must give
 * one canonical path, and unusable arguments must give an exact error text.
 */
#include "WatchDirectory.h"

#include <cstdlib>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ScratchFiles.h"

namespace {

class WatchDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // With an empty root, the paths below would land in the filesystem's top directory.
        ASSERT_FALSE(root.empty());
        ASSERT_EQ(mkdir((root + "/sub").c_str(), 0700), 0);
        std::ofstream(root + "/file") << "x";
        ASSERT_EQ(symlink((root + "/sub").c_str(), (root + "/link").c_str()), 0);
    }
    // Must stay declared before root, which is initialised from its path.
    KivTest::TempDir scratch;
    const std::string root = scratch.path;
};

TEST_F(WatchDirectoryTest, ResolvesToTheCanonicalPathTheKernelReports) {
    // The relative arguments "sub" and "./sub/" resolve against the working directory.
    ASSERT_EQ(chdir(root.c_str()), 0);
    for (const std::string& argument :
         {std::string("sub"), std::string("./sub/"), root + "/link", root + "/sub/../sub", root + "//sub"}) {
        Fsgrab::WatchDirectory directory;
        std::string error;
        ASSERT_TRUE(Fsgrab::ResolveWatchDirectory(argument, directory, error)) << argument << ": " << error;
        EXPECT_EQ(directory.canonical, root + "/sub") << argument;
    }
    ASSERT_EQ(chdir("/"), 0);
}

TEST_F(WatchDirectoryTest, RefusesWhatCannotBeWatchedNamingTheArgument) {
    // The byte FF never occurs in UTF-8. The directory really exists, so only its name can cause
    // the refusal, and the message shows the byte as the four characters \xFF.
    const std::string notUtf8 = root + "/bad\xFF";
    ASSERT_EQ(mkdir(notUtf8.c_str(), 0700), 0);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {root + "/missing", "cannot watch '" + root + "/missing': No such file or directory"},
        {root + "/file", "cannot watch '" + root + "/file': not a directory"},
        {notUtf8, "cannot watch '" + root + "/bad\\xFF': its path '" + root + "/bad\\xFF' is not valid UTF-8"},
    };
    for (const auto& c : cases) {
        Fsgrab::WatchDirectory directory;
        std::string error;
        EXPECT_FALSE(Fsgrab::ResolveWatchDirectory(c.first, directory, error));
        EXPECT_EQ(error, c.second);
    }
}

}  // namespace
