#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "DevicePipe.h"
#include "GrabberUnderTest.h"
#include "RecordBatch.h"

namespace {

using KivFileEvent::FSE_CREATE_FILE;
using KivFileEvent::PipeDeviceBatch;

constexpr int ADDDIR = 1, ENDSLEEP = 4;
constexpr long kBound = 64 * 1024;

long ResidentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, 6, "VmRSS:") == 0) return std::atol(line.c_str() + 6);
    return -1;
}

std::string Created(int number) {
    MessageFields fields;
    fields.event = 1;
    fields.watchPath = L"/w";
    fields.recursive = true;
    fields.cookie = 7;
    fields.path = "/w/file" + std::to_string(number);
    return MessageText(fields);
}

// Writes without blocking for good: false when the grabber stops taking
// records for the test's patience.
bool WriteAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        pollfd room = {fd, POLLOUT, 0};
        if (poll(&room, 1, 5000) != 1) return false;
        const ssize_t wrote = write(fd, bytes.data() + done, std::min<size_t>(bytes.size() - done, 4096));
        if (wrote <= 0) return false;
        done += static_cast<size_t>(wrote);
    }
    return true;
}

// A parent that stops reading its events: the grabber goes on reading the
// kernel, keeps what the pipe does not take up to its bound and no more, and
// past it loses a stretch of events. When the parent reads again it gets the
// events up to the loss, one events-dropped message, and then every later
// event whole.
TEST(Backlog, AParentThatStopsReadingLosesAStretchToldOnceAndTheGrabberStaysWithinItsBound) {
    LaunchOptions options;
    options.useArguments = true;
    options.arguments = {"--backlog-bytes=" + std::to_string(kBound), "3", "4"};
    GrabberUnderTest grabber(options);
    ASSERT_TRUE(grabber.Started());
    ASSERT_TRUE(grabber.SendControl(ADDDIR, L"/w", true, 7));
    ASSERT_TRUE(grabber.SendControl(ENDSLEEP));
    ASSERT_TRUE(grabber.Sync());
    const long before = ResidentKiB(grabber.pid);

    // Messages worth many times the pipe and the bound together.
    constexpr int kFlood = 60000;
    for (int first = 0; first < kFlood; first += 500) {
        std::string records;
        for (int i = first; i < first + 500; ++i) records += PathRecord(FSE_CREATE_FILE, "/w/file" + std::to_string(i));
        ASSERT_TRUE(WriteAll(grabber.records, PipeDeviceBatch(records))) << "the grabber stopped reading at " << first;
    }
    // It takes the rest of what was written, with nobody reading its events.
    for (int turn = 0; turn < 10000 && grabber.UnreadRecordBytes() > 0; ++turn) usleep(1000);
    EXPECT_EQ(grabber.UnreadRecordBytes(), 0u);
    // Its own memory grew by far less than the flood's 9 MB of messages:
    // the bound, a block's room, and what a sanitizer's allocator keeps.
    EXPECT_LT(ResidentKiB(grabber.pid) - before, 3 * 1024);

    // Read again: a prefix, the loss, nothing else of the flood.
    std::vector<std::string> got;
    std::string payload;
    MessageFields dropped;
    dropped.event = 13;
    while (grabber.NextEvent(payload)) {
        got.push_back(payload);
        if (payload == MessageText(dropped)) break;
    }
    ASSERT_FALSE(got.empty());
    ASSERT_EQ(got.back(), MessageText(dropped)) << got.size() << " events and no loss";
    ASSERT_GT(got.size(), 1u);
    for (size_t i = 0; i + 1 < got.size(); ++i) ASSERT_EQ(got[i], Created(static_cast<int>(i))) << i;
    EXPECT_FALSE(grabber.EventWaiting()) << "the flood's end was lost with the rest";

    // And after it, the stream is whole again.
    std::string later;
    for (int i = kFlood; i < kFlood + 50; ++i) later += PathRecord(FSE_CREATE_FILE, "/w/file" + std::to_string(i));
    ASSERT_TRUE(grabber.WriteRecords(PipeDeviceBatch(later)));
    for (int i = kFlood; i < kFlood + 50; ++i) {
        ASSERT_TRUE(grabber.NextEvent(payload)) << i;
        EXPECT_EQ(payload, Created(i));
    }
}

}  // namespace
