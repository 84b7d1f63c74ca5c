#pragma once

#include <cstddef>
#include <cstdint>
#include <ios>
#include <string>
#include <vector>
#include <sys/types.h>

#include <boost/iostreams/concepts.hpp>

namespace ProcessPipe {

// One pipe, or the one end of it that this process uses. While `valid` is set
// the pair owns its descriptors and closes them on destruction; a failed
// transfer clears it, and nothing sets it again.
class PipePair {
public:
    // Creates a new pipe (close-on-exec); on failure logs and stays invalid.
    PipePair();
    // Adopts existing descriptors; either may be -1.
    PipePair(int readFd, int writeFd);
    ~PipePair();

    // Devices and streams refer to a pair, so it is never copied.
    PipePair(const PipePair&) = delete;
    PipePair& operator=(const PipePair&) = delete;

    // Closes what it holds now, valid or not, and holds nothing from then on:
    // how a user lets go of a pair whose stream has ended, whose descriptors
    // its destructor would leave open.
    void Close();

    int readFd;
    int writeFd;
    bool valid;
    // Not owned; -1 for none. A read of a source on this pair that would
    // have to wait for the pipe waits for this descriptor too, and fails
    // (errno ECANCELED, the pair no longer valid) once it is readable: a
    // process that must not stay blocked once it is told to end (its parent
    // gone, a signal) names here what tells it so.
    int guardFd = -1;
};

// Writes each block it is handed as one chunk: tag, 8-byte length, payload.
class PipeSink : public boost::iostreams::device<boost::iostreams::output, char> {
public:
    explicit PipeSink(PipePair& pair);
    // Writes the chunk in one call, going on after a short write or a signal.
    // Returns n when the whole chunk was written, 0 on any failure (logged,
    // and pair.valid cleared). A count of 0 writes nothing and returns 0: an
    // empty chunk would end the reader's extraction for nothing.
    std::streamsize write(const char* s, std::streamsize n);

    PipePair& pair;
};

// Room for a pipe's bytes taken ahead of the chunk being read: one large read
// brings in several chunks. A PipeSource given one takes its bytes from here
// first and reads the pipe only when it is empty.
class ReadAhead {
public:
    explicit ReadAhead(std::size_t capacity = 64 * 1024);
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // Bytes taken from the pipe and not yet handed out.
    std::size_t Held() const { return end - begin; }
    // The last read took less than there was room for: the pipe held no
    // more at that moment.
    bool LastReadEmptiedPipe() const { return lastReadEmptiedPipe; }

private:
    friend class PipeSource;

    std::vector<char> bytes;  // allocated at the first read
    std::size_t capacity;
    std::size_t begin = 0;
    std::size_t end = 0;
    bool lastReadEmptiedPipe = false;
};

// Reads chunks and delivers their payload bytes, never those of two chunks in one call.
class PipeSource : public boost::iostreams::device<boost::iostreams::input, char> {
public:
    // Without `ahead` it takes from the pipe no byte beyond the part of the
    // chunk it delivers, so a later chunk stays there, where a poll sees it.
    // With it, the pipe is read in large reads into `ahead`, which is not
    // owned, outlives the source and serves one source (and its copies).
    explicit PipeSource(PipePair& pair, ReadAhead* ahead = nullptr);
    // Returns 1 to n payload bytes, 0 for an empty chunk, -1 for end of stream
    // (pair invalid, end of file, a bad header, a header with a negative
    // length or one past 2^31 - 1, or a read error). Never mixes the bytes of
    // two chunks.
    std::streamsize read(char* s, std::streamsize n);
    // Reads the next chunk header whole into `remaining`, also when it comes
    // in pieces; false (and logged, except at end of file between chunks or
    // inside a tag) when there is no good header. Reads retry after a signal.
    bool StartNextChunk();
    // True when the next read can answer from bytes read ahead, without a
    // system call: the rest of a chunk, or a whole next header, is held.
    bool Ready() const;

    PipePair& pair;
    int32_t remaining;

private:
    ssize_t Fetch(char* into, std::size_t count);

    ReadAhead* ahead;
};

// Appends `n` bytes to `out` as the chunks ChunkWriter makes of them. On an
// allocation failure (std::bad_alloc) nothing is appended.
void AppendChunks(std::vector<char>& out, const char* s, std::size_t n);
// How many bytes AppendChunks appends for `n`.
std::size_t ChunkedSize(std::size_t n);

// Gathers chunks for one pair and writes them together: each chunk whole and
// in order, in as few writes as the pipe allows. The wire is what PipeSink
// gives for the same blocks.
class ChunkWriter {
public:
    // Longer blocks go as several chunks of this size and one with the rest.
    static constexpr std::size_t kChunkLimit = 4096;

    explicit ChunkWriter(PipePair& pair);

    // Appends `n` bytes as chunks; writes nothing. On an allocation failure
    // (std::bad_alloc) nothing is appended.
    void Add(const char* s, std::size_t n);
    // Bytes appended and not yet written, headers included.
    std::size_t Pending() const { return pending.size(); }
    // Writes all that is pending, on after a short write or a signal. Returns
    // how many of the pending bytes went out: all of them, or on a failure
    // (logged as PipeSink logs it, and pair.valid cleared) fewer, and the rest
    // is dropped. On an invalid pair it drops everything and returns 0.
    std::size_t Flush();

    PipePair& pair;

private:
    std::vector<char> pending;
};

// How a child ended, as its wait told it.
struct ChildEnd {
    bool exited = false;  // it called exit; exitStatus holds the status, 0 to 255
    int exitStatus = 0;
    bool signaled = false;  // a signal ended it; signalNumber holds the signal
    int signalNumber = 0;
    int waitErrno = 0;  // why the wait failed, when it did
};

// Parent side of a piped child: four pipes, the launch, and the wait.
class ChildCommunication {
public:
    ChildCommunication();

    // Forks and runs `path` with toChild's read end and fromChild's write end
    // as its two arguments; returns the child's pid, also kept in childPid
    // (-1 when fork failed). A child that cannot set up or exec ends with 1.
    pid_t StartChild(const char* path);
    // The same with `options` on the command line before the two numbers.
    pid_t StartChild(const char* path, const std::vector<std::string>& options);
    // In the child, before exec: standard output and error onto their pipes,
    // the two ends named on the command line made inheritable, the parent's
    // ends closed. Every other library pipe end closes at exec.
    bool SetupChild();
    // In the parent, after StartChild: closes the child's ends.
    bool SetupParent();
    // Waits for this object's child and logs how it ended. False, logged as a
    // waitpid failure with ECHILD, when there is no child (never started, or
    // fork failed): it never waits for some other child of the process.
    bool WaitForChildFinished();
    // The same wait and reports, and how the child ended handed to `end`, so
    // that a caller needs neither the log hook nor the words of its reports.
    bool WaitForChildFinished(ChildEnd& end);

    bool valid;
    pid_t childPid;
    PipePair fromChild;
    PipePair toChild;
    PipePair childStdout;
    PipePair childStderr;
};

}  // namespace ProcessPipe
