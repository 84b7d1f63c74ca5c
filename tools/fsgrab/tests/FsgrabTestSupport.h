#pragma once

#include <fstream>
#include <memory>
#include <regex>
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

// A JSON line without its leading "time", once that has been found to be RFC
// 3339 with microseconds and the UTC offset; lines without one are kept whole.
inline std::string WithoutTime(const std::string& line) {
    static const std::regex time(R"(^\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}[+-]\d\d:\d\d",)");
    std::smatch found;
    if (!std::regex_search(line, found, time)) {
        return line;
    }
    return "{" + line.substr(static_cast<size_t>(found.length(0)));
}

inline std::string Base64Of(const std::string& bytes) {
    return Fsgrab::Base64(bytes);
}
