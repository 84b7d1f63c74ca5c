#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

// Kernel event records, and the pipe that the grabber's pipe-fed device
// reads them from, for tests that run the grabber's test twin.
namespace RecordBatch {

const int32_t CreateFile = 0;
const int32_t Delete = 1;
const int32_t Rename = 3;
const int32_t ContentModified = 4;
const int32_t CreateDir = 7;
const int32_t EventsDropped = 999;

template <class T>
void Append(std::string& out, T value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof(value));
}

// One record: its paths as string arguments, a mode argument (directory or
// regular file), and the end marker.
inline std::string Record(int32_t type, bool directory, const std::string& path,
                          const std::string& secondPath = std::string()) {
    std::string record;
    Append<int32_t>(record, type);
    Append<int32_t>(record, 4242);  // process id
    for (const std::string* p : {&path, &secondPath}) {
        if (p->empty()) {
            continue;
        }
        Append<uint16_t>(record, 2);
        Append<uint16_t>(record, static_cast<uint16_t>(p->size() + 1));
        record += *p;
        record += '\0';
    }
    Append<uint16_t>(record, 10);
    Append<uint16_t>(record, 4);
    Append<uint32_t>(record, directory ? 0040755 : 0100644);
    Append<uint16_t>(record, 0xB33F);
    return record;
}

// The device pipe: its read end sits on the descriptor where the twin looks
// for its device (inherited through every exec), its write end stays with the
// test and is closed on exec.
class DevicePipe {
public:
    static const int kDeviceDescriptor = 100;

    DevicePipe() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            return;
        }
        if (dup2(fds[0], kDeviceDescriptor) == kDeviceDescriptor) {
            writeFd = fds[1];
        } else {
            close(fds[1]);
        }
        close(fds[0]);
    }
    ~DevicePipe() {
        CloseReadEnd();
        if (writeFd >= 0) {
            close(writeFd);
        }
    }
    bool ok() const { return writeFd >= 0; }
    // Once the grabber holds its copy, the test's own is not needed.
    void CloseReadEnd() { close(kDeviceDescriptor); }
    // One batch: a 32-bit length, then the records.
    bool Write(const std::string& records) {
        std::string batch;
        Append<uint32_t>(batch, static_cast<uint32_t>(records.size()));
        batch += records;
        return write(writeFd, batch.data(), batch.size()) == static_cast<ssize_t>(batch.size());
    }

private:
    int writeFd = -1;
};

}  // namespace RecordBatch
