/*
 * Drives the pipe-fed device inside one process, with the test playing the parent. The fixture
 * makes a pipe, a test places its read end on PIPE_DEVICE_DESCRIPTOR, then opens and clones the
 * device, writes batches and checks what each read returns. Placing must come before opening,
 * because the open duplicates that fixed descriptor. The descriptor is shared by the whole
 * process, so each test expects it free and frees it again.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "KernelEventDevice.h"
#include "DevicePipe.h"
#include "PipeEventDevice.h"

namespace {

using KivFileEvent::PIPE_DEVICE_DESCRIPTOR;
using KivFileEvent::PipeDeviceBatch;

// Puts a pipe's read end, or another file, where the device looks for it.
class PipeEventDevice : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(fcntl(PIPE_DEVICE_DESCRIPTOR, F_GETFD), -1) << "the device's descriptor is taken in this process";
        ASSERT_EQ(pipe(records), 0);
    }
    // The clone is absent here because device holds it in its own UniqueFd.
    void TearDown() override {
        close(PIPE_DEVICE_DESCRIPTOR);
        for (int descriptor : {records[0], records[1], opened}) {
            if (descriptor >= 0) close(descriptor);
        }
    }
    void Place(int descriptor) { ASSERT_EQ(dup2(descriptor, PIPE_DEVICE_DESCRIPTOR), PIPE_DEVICE_DESCRIPTOR); }
    // Gives -1 for a failed open and a failed clone alike; opened tells them apart, being negative
    // only after a failed open.
    int OpenAndClone() {
        opened = KivFileEvent::OpenEventDevice();
        int8_t eventList[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
        KivFileEvent::EventDeviceCloneRequest request = {eventList, 9, 1024, &clone};
        return opened < 0 || !device.Clone(opened, request) ? -1 : 0;
    }
    // Nothing reads until this returns, so the bytes must fit in the pipe's buffer or the test
    // blocks.
    void Write(const std::string& bytes) {
        ASSERT_EQ(write(records[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    int records[2] = {-1, -1};
    int opened = -1;
    int clone = -1;
    KivFileEvent::EventDeviceClone device;
};

TEST_F(PipeEventDevice, IsMissingWithoutItsDescriptor) {
    errno = 0;
    EXPECT_EQ(KivFileEvent::OpenEventDevice(), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(PipeEventDevice, RefusesToCloneAnythingButAPipe) {
    const int null = open("/dev/null", O_RDONLY);
    ASSERT_GE(null, 0);
    Place(null);
    close(null);
    errno = 0;
    EXPECT_LT(OpenAndClone(), 0);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_GE(opened, 0);
}

// The clone outlives the opened device, which the grabber closes at once.
TEST_F(PipeEventDevice, CloneDeliversOneBatchPerRead) {
    Place(records[0]);
    ASSERT_EQ(OpenAndClone(), 0);
    ASSERT_GE(clone, 0);
    close(opened);
    // Keeps TearDown from closing the same number twice.
    opened = -1;

    Write(PipeDeviceBatch("first") + PipeDeviceBatch("") + PipeDeviceBatch("second batch"));
    char buffer[64];
    EXPECT_EQ(device.Read(buffer, sizeof buffer), 5);
    EXPECT_EQ(std::string(buffer, 5), "first");
    EXPECT_EQ(device.Read(buffer, sizeof buffer), 0);
    EXPECT_EQ(device.Read(buffer, sizeof buffer), 12);
    EXPECT_EQ(std::string(buffer, 12), "second batch");
}

// A batch the reader cannot take is skipped whole, and the next one is intact.
TEST_F(PipeEventDevice, SkipsABatchLongerThanTheBuffer) {
    Place(records[0]);
    ASSERT_EQ(OpenAndClone(), 0);
    // The 10000 bytes exceed the 8-byte buffer, so Read discards them in pieces of 4096, 4096 and
    // 1808.
    Write(PipeDeviceBatch(std::string(10000, 'x')) + PipeDeviceBatch("after"));
    char buffer[8];
    errno = 0;
    EXPECT_EQ(device.Read(buffer, sizeof buffer), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    EXPECT_EQ(device.Read(buffer, sizeof buffer), 5);
    EXPECT_EQ(std::string(buffer, 5), "after");
}

struct CutCase {
    const char* name;
    size_t keep;  // bytes of a 9-byte batch (4 of length, 5 of records) written before the end
};

class PipeEventDeviceCut : public PipeEventDevice, public ::testing::WithParamInterface<CutCase> {};

TEST_P(PipeEventDeviceCut, FailsTheReadWithEio) {
    Place(records[0]);
    ASSERT_EQ(OpenAndClone(), 0);
    Write(PipeDeviceBatch("abcde").substr(0, GetParam().keep));
    // With the last write end closed, the read meets the end of the pipe instead of waiting for
    // the rest.
    close(records[1]);
    records[1] = -1;
    char buffer[16];
    errno = 0;
    EXPECT_EQ(device.Read(buffer, sizeof buffer), -1);
    EXPECT_EQ(errno, EIO);
}

// Keeping 2 bytes cuts the header, 4 leaves none of the 5 promised bytes, and 7 leaves 3. Keeping
// 0 would not fit here: Read returns 0 when the pipe ends before a header.
INSTANTIATE_TEST_SUITE_P(Cases, PipeEventDeviceCut,
                         ::testing::Values(CutCase{"InsideTheLength", 2}, CutCase{"AfterTheLength", 4},
                                           CutCase{"InsideTheRecords", 7}),
                         [](const ::testing::TestParamInfo<CutCase>& caseInfo) {
                             return std::string(caseInfo.param.name);
                         });

}  // namespace
