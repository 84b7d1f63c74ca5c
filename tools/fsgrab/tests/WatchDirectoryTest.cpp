#include "WatchDirectory.h"

#include <cstdlib>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

class WatchDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/fsgrab-watchdir-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        // The temporary directory itself may lie behind a symbolic link.
        char* resolved = realpath(pattern, nullptr);
        root = resolved;
        free(resolved);
        ASSERT_EQ(mkdir((root + "/sub").c_str(), 0700), 0);
        std::ofstream(root + "/file") << "x";
        ASSERT_EQ(symlink((root + "/sub").c_str(), (root + "/link").c_str()), 0);
    }
    void TearDown() override {
        std::string command = "rm -rf '" + root + "'";
        ASSERT_EQ(system(command.c_str()), 0);
    }
    std::string root;
};

TEST_F(WatchDirectoryTest, ResolvesToTheCanonicalPathTheKernelReports) {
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
