#include "ProcessPipeCommunication.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "KivCore.h"

namespace ProcessPipe {

namespace {

const uint32_t PIPETAG = 0xF6B4065D;

const char* const kCategory = "ProcessPipeCommunication";
const char* const kSourceFile = "../../../kivfileevent/unixpipecomm/ProcessPipeCommunication";

// Each report names a fixed line, so parents that filter their logs by
// source position keep working whatever this file looks like.
const int kLinePipeFailed = 40;
const int kLineWaitFailed = 110;
const int kLineChildExited = 114;
const int kLineChildSignalled = 116;
const int kLineLengthRead = 191;
const int kLineUnknownTag = 194;
const int kLineTagRead = 197;
const int kLinePayloadRead = 240;
const int kLineChunkWrite = 274;
const int kLineLengthWrite = 279;
const int kLineTagWrite = 282;

void Report(int level, int code, const char* message, int line, const char* function) {
    KivCore::LogHandler handler = KivCore::pGlobalLogHandler;
    if (handler != nullptr) {
        handler(level, code, kCategory, message, kSourceFile, line, function, nullptr);
    }
}

// Library pipes must not leak into programs that other children exec; only
// the ends a child is handed get inheritable again (see SetupChild).
int CreateCloseOnExecPipe(int fds[2]) {
#if defined(__linux__)
    return pipe2(fds, O_CLOEXEC);
#else
    if (pipe(fds) != 0) {
        return -1;
    }
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    return 0;
#endif
}

const size_t kHeaderSize = sizeof(uint32_t) + sizeof(int64_t);
// A chunk writer keeps at most this much room between flushes.
const size_t kKeptRoom = 256 * 1024;

// What a whole transfer came to. `failed`: a call moved less than one byte,
// which ends the pair; `code` is its errno, 0 at end of file.
struct Transfer {
    size_t done = 0;
    bool failed = false;
    int code = 0;
};

// A parent's signal handler is not a failure of the pipe.
ssize_t ReadOnce(int fd, void* into, size_t count) {
    ssize_t got;
    do {
        got = ::read(fd, into, count);
    } while (got < 0 && errno == EINTR);
    return got;
}

// The same read, waiting for the pair's guard too while the pipe has nothing.
ssize_t ReadGuarded(const PipePair& pair, void* into, size_t count) {
    if (pair.guardFd >= 0) {
        for (;;) {
            pollfd ready[2] = {{pair.readFd, POLLIN, 0}, {pair.guardFd, POLLIN, 0}};
            const int result = poll(ready, 2, -1);
            if (result < 0 && errno == EINTR) {
                continue;
            }
            if (result > 0 && ready[1].revents != 0) {
                errno = ECANCELED;
                return -1;
            }
            // Readable, hung up, or a poll that failed: the read tells which.
            break;
        }
    }
    return ReadOnce(pair.readFd, into, count);
}

// A writer may hand a header over in pieces, so a short read goes on.
// `fetch` makes one read of up to the count it is given.
template <class Fetch>
Transfer ReadWhole(Fetch fetch, void* into, size_t count) {
    Transfer result;
    char* at = static_cast<char*>(into);
    while (result.done < count) {
        const ssize_t got = fetch(at + result.done, count - result.done);
        if (got < 1) {
            result.failed = true;
            result.code = got < 0 ? errno : 0;
            break;
        }
        result.done += static_cast<size_t>(got);
    }
    return result;
}

// Goes on after a short write: a blocking pipe writes less than asked only
// when a signal came in between. Takes `parts` apart as it goes.
Transfer WriteWhole(int fd, iovec* parts, int count) {
    Transfer result;
    while (count > 0) {
        const ssize_t written = ::writev(fd, parts, count);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 1) {
            result.failed = true;
            result.code = written < 0 ? errno : 0;
            break;
        }
        result.done += static_cast<size_t>(written);
        size_t left = static_cast<size_t>(written);
        while (count > 0 && left >= parts->iov_len) {
            left -= parts->iov_len;
            ++parts;
            --count;
        }
        if (count > 0) {
            parts->iov_base = static_cast<char*>(parts->iov_base) + left;
            parts->iov_len -= left;
        }
    }
    return result;
}

// Names the part of a chunk that did not go out whole, `done` bytes into it.
void ReportWriteFailure(int code, size_t done) {
    if (done < sizeof(uint32_t)) {
        Report(1, code, "error writing tag", kLineTagWrite, "write");
    } else if (done < kHeaderSize) {
        Report(1, code, "error writing length", kLineLengthWrite, "write");
    } else {
        Report(1, code, "error writing chunk", kLineChunkWrite, "write");
    }
}

bool MakeInheritable(int fd) {
    int flags = fcntl(fd, F_GETFD);
    return flags >= 0 && fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) == 0;
}

// dup2 onto the descriptor itself is a no-op that would keep close-on-exec.
bool CopyOnto(int fd, int target) {
    if (fd == target) {
        return MakeInheritable(fd);
    }
    return dup2(fd, target) >= 0;
}

}  // namespace

PipePair::PipePair() : readFd(-1), writeFd(-1), valid(false) {
    int fds[2];
    if (CreateCloseOnExecPipe(fds) != 0) {
        Report(1, errno, "error in pipe()", kLinePipeFailed, "PipePair");
        return;
    }
    readFd = fds[0];
    writeFd = fds[1];
    valid = true;
}

PipePair::PipePair(int readFd_, int writeFd_) : readFd(readFd_), writeFd(writeFd_), valid(true) {}

PipePair::~PipePair() {
    if (!valid) {
        return;
    }
    if (readFd >= 0) {
        close(readFd);
    }
    if (writeFd >= 0) {
        close(writeFd);
    }
}

void PipePair::Close() {
    if (readFd >= 0) {
        close(readFd);
    }
    if (writeFd >= 0) {
        close(writeFd);
    }
    readFd = -1;
    writeFd = -1;
    valid = false;
}

PipeSink::PipeSink(PipePair& pair_) : pair(pair_) {}

std::streamsize PipeSink::write(const char* s, std::streamsize n) {
    // An empty chunk would read as a lost pipe on this side; write nothing.
    if (!pair.valid || n <= 0) {
        return 0;
    }
    int64_t length = static_cast<int64_t>(n);
    iovec parts[3] = {{const_cast<uint32_t*>(&PIPETAG), sizeof PIPETAG},
                      {&length, sizeof length},
                      {const_cast<char*>(s), static_cast<size_t>(n)}};
    const Transfer sent = WriteWhole(pair.writeFd, parts, 3);
    if (sent.failed) {
        pair.valid = false;
    }
    if (sent.done != kHeaderSize + static_cast<size_t>(n)) {
        ReportWriteFailure(sent.code, sent.done);
        return 0;
    }
    return n;
}

ChunkWriter::ChunkWriter(PipePair& pair_) : pair(pair_) {}

std::size_t ChunkedSize(std::size_t n) {
    const std::size_t chunks = (n + ChunkWriter::kChunkLimit - 1) / ChunkWriter::kChunkLimit;
    return chunks * kHeaderSize + n;
}

void AppendChunks(std::vector<char>& out, const char* s, std::size_t n) {
    // Room first, so that a failed allocation leaves no half chunk behind;
    // it grows as the vector would, so that many appends cost their bytes.
    const std::size_t needed = out.size() + ChunkedSize(n);
    if (needed > out.capacity()) out.reserve(std::max(needed, 2 * out.capacity()));
    for (std::size_t at = 0; at < n; at += ChunkWriter::kChunkLimit) {
        const int64_t length = static_cast<int64_t>(std::min(ChunkWriter::kChunkLimit, n - at));
        const char* tag = reinterpret_cast<const char*>(&PIPETAG);
        out.insert(out.end(), tag, tag + sizeof PIPETAG);
        const char* lengthBytes = reinterpret_cast<const char*>(&length);
        out.insert(out.end(), lengthBytes, lengthBytes + sizeof length);
        out.insert(out.end(), s + at, s + at + length);
    }
}

void ChunkWriter::Add(const char* s, std::size_t n) {
    AppendChunks(pending, s, n);
}

std::size_t ChunkWriter::Flush() {
    std::size_t done = 0;
    if (pair.valid && !pending.empty()) {
        iovec all = {pending.data(), pending.size()};
        const Transfer sent = WriteWhole(pair.writeFd, &all, 1);
        done = sent.done;
        if (sent.failed) {
            pair.valid = false;
        }
        if (done != pending.size()) {
            // The report names the part of the chunk that the failure cut.
            std::size_t chunkStart = 0;
            for (;;) {
                int64_t length = 0;
                std::memcpy(&length, pending.data() + chunkStart + sizeof PIPETAG, sizeof length);
                const std::size_t next = chunkStart + kHeaderSize + static_cast<std::size_t>(length);
                if (next > done) break;
                chunkStart = next;
            }
            ReportWriteFailure(sent.code, done - chunkStart);
        }
    }
    pending.clear();
    // One long message should not keep its room for the life of the channel.
    if (pending.capacity() > kKeptRoom) {
        std::vector<char>().swap(pending);
    }
    return done;
}

ReadAhead::ReadAhead(std::size_t capacity_) : capacity(capacity_) {}

PipeSource::PipeSource(PipePair& pair_, ReadAhead* ahead_) : pair(pair_), remaining(0), ahead(ahead_) {}

bool PipeSource::Ready() const {
    if (ahead == nullptr || !pair.valid) {
        return false;
    }
    return remaining > 0 ? ahead->Held() > 0 : ahead->Held() >= kHeaderSize;
}

// One read's worth: from the bytes read ahead, or from the pipe.
ssize_t PipeSource::Fetch(char* into, std::size_t count) {
    if (ahead == nullptr) {
        return ReadGuarded(pair, into, count);
    }
    if (ahead->Held() == 0) {
        if (ahead->bytes.empty()) {
            ahead->bytes.resize(ahead->capacity);
        }
        const ssize_t got = ReadGuarded(pair, ahead->bytes.data(), ahead->capacity);
        if (got < 1) {
            return got;
        }
        ahead->begin = 0;
        ahead->end = static_cast<std::size_t>(got);
        ahead->lastReadEmptiedPipe = ahead->end < ahead->capacity;
    }
    const std::size_t taken = std::min(count, ahead->Held());
    std::memcpy(into, ahead->bytes.data() + ahead->begin, taken);
    ahead->begin += taken;
    return static_cast<ssize_t>(taken);
}

bool PipeSource::StartNextChunk() {
    uint32_t tag = 0;
    const auto fetch = [this](char* into, size_t count) { return Fetch(into, count); };
    const Transfer tagRead = ReadWhole(fetch, &tag, sizeof tag);
    if (tagRead.failed) {
        pair.valid = false;
    }
    if (tagRead.done == sizeof tag) {
        if (tag != PIPETAG) {
            // No resynchronisation: the writer is not ours, so nothing after
            // this can be trusted to line up either.
            Report(1, static_cast<int>(tag), "error: unknown pipe tag", kLineUnknownTag, "StartNextChunk");
            return false;
        }
        int64_t length = 0;
        const Transfer lengthRead = ReadWhole(fetch, &length, sizeof length);
        if (lengthRead.failed) {
            pair.valid = false;
        }
        if (lengthRead.done != sizeof length) {
            Report(1, lengthRead.code, "error reading length", kLineLengthRead, "StartNextChunk");
            return false;
        }
        // A length that does not fit `remaining` has no usable extent, as a
        // negative one has: read ends the stream on it. Taking its low half
        // instead would run a forged chunk's payload as a message.
        remaining = length < 0 || length > INT32_MAX ? -1 : static_cast<int32_t>(length);
        return true;
    }
    // End of file, also inside the tag, is the end of the stream, not an error.
    if (tagRead.code != 0) {
        Report(1, tagRead.code, "error reading tag", kLineTagRead, "StartNextChunk");
    }
    return false;
}

std::streamsize PipeSource::read(char* s, std::streamsize n) {
    if (!pair.valid) {
        return -1;
    }
    // A read of 0 bytes would look like end of file and end the pair.
    if (n <= 0) {
        return 0;
    }
    if (remaining == 0 && !StartNextChunk()) {
        return -1;
    }
    if (remaining < 0) {
        // No sink writes such a header; its payload has no usable extent, so
        // the stream cannot go on.
        remaining = 0;
        return -1;
    }
    if (remaining == 0) {
        return 0;
    }
    std::streamsize wanted = std::min<std::streamsize>(n, remaining);
    ssize_t got = Fetch(s, static_cast<size_t>(wanted));
    if (got > 0) {
        remaining -= static_cast<int32_t>(got);
        return got;
    }
    int code = errno;
    pair.valid = false;
    if (got < 0) {
        Report(1, code, "error reading from pipe", kLinePayloadRead, "read");
    }
    return -1;
}

ChildCommunication::ChildCommunication() : valid(false), childPid(-1) {
    valid = fromChild.valid && toChild.valid && childStdout.valid && childStderr.valid;
}

pid_t ChildCommunication::StartChild(const char* path) {
    return StartChild(path, std::vector<std::string>());
}

pid_t ChildCommunication::StartChild(const char* path, const std::vector<std::string>& options) {
    char readText[15];
    char writeText[15];
    snprintf(readText, sizeof readText, "%d", toChild.readFd);
    snprintf(writeText, sizeof writeText, "%d", fromChild.writeFd);
    // Built before the fork: the child of a threaded parent may not allocate.
    std::vector<char*> arguments;
    arguments.push_back(const_cast<char*>(path));
    for (const std::string& option : options) {
        arguments.push_back(const_cast<char*>(option.c_str()));
    }
    arguments.push_back(readText);
    arguments.push_back(writeText);
    arguments.push_back(nullptr);

    pid_t pid = fork();
    if (pid != 0) {
        childPid = pid;
        return pid;
    }
    if (SetupChild()) {
        execv(path, arguments.data());
    }
    // _exit, not exit: the child must not flush the parent's stdio buffers
    // into the redirected output or run the parent's exit handlers.
    _exit(1);
}

bool ChildCommunication::SetupChild() {
    if (!valid) {
        return false;
    }
    if (!CopyOnto(childStdout.writeFd, 1)) {
        return false;
    }
    if (!CopyOnto(childStderr.writeFd, 2)) {
        return false;
    }
    // The two ends named on the command line must survive exec; every other
    // library pipe end closes there.
    if (!MakeInheritable(toChild.readFd) || !MakeInheritable(fromChild.writeFd)) {
        return false;
    }
    close(toChild.writeFd);
    toChild.writeFd = -1;
    close(fromChild.readFd);
    fromChild.readFd = -1;
    close(childStdout.readFd);
    childStdout.readFd = -1;
    close(childStderr.readFd);
    childStderr.readFd = -1;
    return true;
}

bool ChildCommunication::SetupParent() {
    if (!valid) {
        return false;
    }
    close(toChild.readFd);
    toChild.readFd = -1;
    close(fromChild.writeFd);
    fromChild.writeFd = -1;
    close(childStdout.writeFd);
    childStdout.writeFd = -1;
    close(childStderr.writeFd);
    childStderr.writeFd = -1;
    return true;
}

bool ChildCommunication::WaitForChildFinished() {
    ChildEnd end;
    return WaitForChildFinished(end);
}

bool ChildCommunication::WaitForChildFinished(ChildEnd& end) {
    end = ChildEnd();
    // Without a child of our own, waitpid(-1) would reap somebody else's.
    if (childPid <= 0) {
        end.waitErrno = ECHILD;
        Report(1, ECHILD, "error in waitpid", kLineWaitFailed, "WaitForChildFinished");
        return false;
    }
    int status = 0;
    if (waitpid(childPid, &status, 0) == -1) {
        end.waitErrno = errno;
        Report(1, end.waitErrno, "error in waitpid", kLineWaitFailed, "WaitForChildFinished");
        return false;
    }
    if (WIFEXITED(status)) {
        end.exited = true;
        end.exitStatus = WEXITSTATUS(status);
        Report(5, end.exitStatus, "pipe process exited normally", kLineChildExited, "WaitForChildFinished");
    } else if (WIFSIGNALED(status)) {
        end.signaled = true;
        end.signalNumber = WTERMSIG(status);
        Report(5, end.signalNumber, "pipe process killed by signal", kLineChildSignalled, "WaitForChildFinished");
    }
    return true;
}

}  // namespace ProcessPipe
