#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "EventText.h"

// A fresh directory per test, by its canonical path (as events report it),
// open to every user so that unprivileged runs can watch it too.
class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/fsgrab-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        char* resolved = realpath(pattern, nullptr);
        dir = resolved;
        free(resolved);
        ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    }
    void TearDown() override {
        std::string command = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(command.c_str()), 0);
    }

    // An executable shell script in the directory.
    std::string WriteScript(const std::string& name, const std::string& body) {
        std::string path = dir + "/" + name;
        std::ofstream(path) << "#!/bin/sh\n" << body;
        chmod(path.c_str(), 0755);
        return path;
    }

    std::string dir;
};

inline std::string Base64Of(const std::string& bytes) {
    return Fsgrab::Base64(bytes);
}
