#pragma once

// Shared by the pipe library's tests: a capturing log hook and a few raw pipe
// helpers that work below the library, so the tests do not check the library
// with itself.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "KivCore.h"

namespace PipeTest {

struct Report {
    int level;
    int code;
    std::string category;
    std::string message;
    std::string file;
    int line;
    std::string function;
    bool nullTimeStamp;
};

inline std::vector<Report>& CapturedReports() {
    static std::vector<Report> reports;
    return reports;
}

inline void CaptureReport(int level, int code, const char* category, const char* message, const char* file, int line,
                          const char* function, KivCore::TimeStamp* timeStamp) {
    CapturedReports().push_back({level, code, category, message, file, line, function, timeStamp == nullptr});
}

// Installs the capturing hook for its lifetime and removes it afterwards.
class LogCapture {
public:
    LogCapture() {
        CapturedReports().clear();
        KivCore::pGlobalLogHandler = &CaptureReport;
    }
    ~LogCapture() { KivCore::pGlobalLogHandler = nullptr; }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    const std::vector<Report>& reports() const { return CapturedReports(); }
};

const char* const kCommunicationFile = "../../../kivfileevent/unixpipecomm/ProcessPipeCommunication";
const char* const kLinebufferFile = "../../../kivfileevent/unixpipecomm/ProcessPipeLinebuffer";
const char* const kCategory = "ProcessPipeCommunication";

// A plain pipe owned by the test, closed on destruction.
struct RawPipe {
    RawPipe() {
        int fds[2];
        if (pipe(fds) == 0) {
            readFd = fds[0];
            writeFd = fds[1];
        }
    }
    ~RawPipe() {
        CloseRead();
        CloseWrite();
    }
    RawPipe(const RawPipe&) = delete;
    RawPipe& operator=(const RawPipe&) = delete;

    void CloseRead() {
        if (readFd >= 0) close(readFd);
        readFd = -1;
    }
    void CloseWrite() {
        if (writeFd >= 0) close(writeFd);
        writeFd = -1;
    }

    int readFd = -1;
    int writeFd = -1;
};

inline bool WriteAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

inline int BytesWaiting(int fd) {
    int count = -1;
    if (ioctl(fd, FIONREAD, &count) != 0) return -1;
    return count;
}

// Everything the pipe holds right now, without waiting for more.
inline std::string ReadWaiting(int fd) {
    std::string bytes(static_cast<std::size_t>(BytesWaiting(fd) > 0 ? BytesWaiting(fd) : 0), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = read(fd, &bytes[done], bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    return bytes;
}

// Exactly `size` bytes, read as they come; fewer when nothing more came within
// five seconds or the pipe ended.
inline std::string ReadFor(int fd, std::size_t size) {
    std::string bytes(size, '\0');
    std::size_t done = 0;
    while (done < size) {
        pollfd ready = {fd, POLLIN, 0};
        if (poll(&ready, 1, 5000) != 1) break;
        ssize_t n = read(fd, &bytes[done], size - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    return bytes;
}

inline bool IsOpen(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

inline bool SetNonBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// A chunk header as the framing puts it on the pipe: host-order tag, then a
// signed 64-bit length.
inline std::string Header(int64_t length, uint32_t tag = 0xF6B4065D) {
    std::string bytes(12, '\0');
    std::memcpy(&bytes[0], &tag, 4);
    std::memcpy(&bytes[4], &length, 8);
    return bytes;
}

inline std::string Chunk(const std::string& payload) {
    return Header(static_cast<int64_t>(payload.size())) + payload;
}

// Bytes with every value, so a byte lost or moved shows.
inline std::string Pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
    return bytes;
}

// Lowers the descriptor limit to the lowest free number plus `spare`, so that
// only `spare` more descriptors can be opened; restores it on destruction.
class DescriptorLimit {
public:
    explicit DescriptorLimit(int spare) {
        getrlimit(RLIMIT_NOFILE, &saved_);
        int lowestFree = open("/dev/null", O_RDONLY);  // always the lowest free number
        close(lowestFree);
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(lowestFree + spare);
        ok_ = lowestFree >= 0 && setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
    bool ok() const { return ok_; }

private:
    rlimit saved_{};
    bool ok_ = false;
};

}  // namespace PipeTest
