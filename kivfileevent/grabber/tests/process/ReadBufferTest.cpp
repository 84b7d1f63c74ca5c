#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "DevicePipe.h"
#include "GrabberUnderTest.h"
#include "RecordBatch.h"

namespace {

using KivFileEvent::FSE_CREATE_FILE;
using KivFileEvent::PipeDeviceBatch;

constexpr int QUIT = 0, ADDDIR = 1, ENDSLEEP = 4;
constexpr unsigned long READ_BUFFER_KB = 2048;

struct Mapping {
    std::string range;
    unsigned long sizeKb = 0;
    unsigned long residentKb = 0;
};

// The process's mappings of at least `minimumKb`, with how much of each is in memory.
std::vector<Mapping> LargeMappings(pid_t pid, unsigned long minimumKb) {
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    std::vector<Mapping> mappings;
    Mapping current;
    std::string line;
    while (std::getline(smaps, line)) {
        std::istringstream fields(line);
        std::string key;
        fields >> key;
        unsigned long value = 0;
        if (key == "Size:" && fields >> value) {
            current.sizeKb = value;
        } else if (key == "Rss:" && fields >> value) {
            current.residentKb = value;
            if (current.sizeKb >= minimumKb) mappings.push_back(current);
        } else if (key.find('-') != std::string::npos && key.back() != ':') {
            current = Mapping();
            current.range = key;
        }
    }
    return mappings;
}

// The read buffer is sized for the largest batch, but a small batch brings in
// only the pages it is read into: no mapping as large as the buffer is mostly
// in memory.
TEST(ReadBuffer, PagesComeInOnlyWhereReadsReach) {
    GrabberUnderTest grabber;
    ASSERT_TRUE(grabber.Started());
    ASSERT_TRUE(grabber.SendControl(ADDDIR, L"/w", true, 7));
    ASSERT_TRUE(grabber.SendControl(ENDSLEEP));
    ASSERT_TRUE(grabber.WriteRecords(PipeDeviceBatch(PathRecord(FSE_CREATE_FILE, "/w/a"))));
    std::string event;
    ASSERT_TRUE(grabber.NextEvent(event)) << event;

    const std::vector<Mapping> mappings = LargeMappings(grabber.pid, READ_BUFFER_KB);
    ASSERT_FALSE(mappings.empty()) << "no mapping holds the read buffer";
    for (const Mapping& mapping : mappings) {
        EXPECT_LT(mapping.residentKb, mapping.sizeKb / 2) << mapping.range << " of " << mapping.sizeKb << " kB";
    }
    ASSERT_TRUE(grabber.SendControl(QUIT));
    EXPECT_EQ(grabber.WaitForExit(), 0);
}

}  // namespace
