#pragma once

#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "PipeEventDevice.h"

// The parent's side of the pipe-fed device, for tests that start a program
// linked with it.
namespace KivFileEvent {

// One batch: its length, then the records.
inline std::string PipeDeviceBatch(const std::string& records) {
    const PipeDeviceBatchLength length = static_cast<PipeDeviceBatchLength>(records.size());
    return std::string(reinterpret_cast<const char*>(&length), sizeof length) + records;
}

// The device pipe: its read end sits on PIPE_DEVICE_DESCRIPTOR of this process,
// inherited through every exec; its write end stays with the test and is
// closed on exec. ok() is false when the pipe could not be made or placed.
class DevicePipe {
public:
    DevicePipe() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        if (dup2(fds[0], PIPE_DEVICE_DESCRIPTOR) == PIPE_DEVICE_DESCRIPTOR)
            writeFd = fds[1];
        else
            close(fds[1]);
        close(fds[0]);
    }
    ~DevicePipe() {
        CloseReadEnd();
        if (writeFd >= 0) close(writeFd);
    }
    DevicePipe(const DevicePipe&) = delete;
    DevicePipe& operator=(const DevicePipe&) = delete;

    bool ok() const { return writeFd >= 0; }
    // Once the started program holds its copy, the test's own is not needed.
    void CloseReadEnd() { close(PIPE_DEVICE_DESCRIPTOR); }
    // Writes the records as one batch; false unless all of it was written.
    bool Write(const std::string& records) {
        const std::string batch = PipeDeviceBatch(records);
        return write(writeFd, batch.data(), batch.size()) == static_cast<ssize_t>(batch.size());
    }

private:
    int writeFd = -1;
};

}  // namespace KivFileEvent
