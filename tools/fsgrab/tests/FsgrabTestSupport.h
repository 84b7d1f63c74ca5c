#pragma once

#include <fstream>
#include <memory>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "EventText.h"
#include "ScratchFiles.h"

// A fresh directory per test, by its canonical path (as events report it),
// open to every user so that unprivileged runs can watch it too.
class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override { MakeDir("/tmp"); }

    void MakeDir(const std::string& base) {
        scratch_ = std::make_unique<KivTest::TempDir>(base);
        dir = scratch_->path;
        ASSERT_FALSE(dir.empty()) << "no temporary directory under " << base;
        ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    }

    // An executable shell script in the directory.
    std::string WriteScript(const std::string& name, const std::string& body) {
        std::string path = dir + "/" + name;
        std::ofstream(path) << "#!/bin/sh\n" << body;
        chmod(path.c_str(), 0755);
        return path;
    }

    std::string dir;

private:
    std::unique_ptr<KivTest::TempDir> scratch_;
};

inline std::string Base64Of(const std::string& bytes) {
    return Fsgrab::Base64(bytes);
}
