/*
 * Checks the pipe classes against real pipes: how a PipePair owns its descriptors, how PipeSink
 * and ChunkWriter frame data, and how PipeSource takes it apart again. On the wire a chunk is a
 * 4-byte tag, an 8-byte length and the payload. The tests write or read those raw bytes on one
 * side and use the class on the other, comparing results, the pair's valid flag and the reports
 * caught by a LogCapture. End of file or a failed call makes the pair invalid, and tests then set
 * valid back to true so that the destructor closes what is left.
 */
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/iostreams/stream.hpp>
#include <gtest/gtest.h>

#include "InterruptedCall.h"
#include "PipeTestSupport.h"
#include "ProcessPipeCommunication.h"
#include "ProcessPipeLinebuffer.h"
#include "WaitUntil.h"

using namespace PipeTest;
using ProcessPipe::PipePair;
using ProcessPipe::PipeSink;
using ProcessPipe::PipeSource;

namespace {

// Splits raw pipe bytes back into chunk payloads; fails on anything that is
// not a well-formed chunk sequence.
::testing::AssertionResult SplitChunks(const std::string& bytes, std::vector<std::string>* payloads) {
    // The offset stands at the start of a header on each turn. For a 22-byte chunk with a 10-byte
    // payload the length check allows up to 22 - 0 - 12 = 10, the offset moves to 22 and the loop
    // ends.
    std::size_t at = 0;
    while (at < bytes.size()) {
        if (bytes.size() - at < 12) return ::testing::AssertionFailure() << "short header at " << at;
        uint32_t tag;
        int64_t length;
        // Copied out because a header can start at an offset that is not aligned for these types.
        // The fields are taken in the byte order of the machine.
        std::memcpy(&tag, bytes.data() + at, 4);
        std::memcpy(&length, bytes.data() + at + 4, 8);
        if (tag != 0xF6B4065D) return ::testing::AssertionFailure() << "bad tag at " << at;
        // The sign is tested first, since a negative length would become a huge value in the cast.
        // The subtraction cannot wrap, because at least 12 bytes were found above.
        if (length < 0 || static_cast<std::size_t>(length) > bytes.size() - at - 12)
            return ::testing::AssertionFailure() << "bad length " << length << " at " << at;
        payloads->push_back(bytes.substr(at + 12, static_cast<std::size_t>(length)));
        at += 12 + static_cast<std::size_t>(length);
    }
    return ::testing::AssertionSuccess();
}

TEST(PipePairTest, CreatesAWorkingCloseOnExecPipe) {
    PipePair pair;
    ASSERT_TRUE(pair.valid);
    ASSERT_GE(pair.readFd, 0);
    ASSERT_GE(pair.writeFd, 0);
    EXPECT_NE(fcntl(pair.readFd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(fcntl(pair.writeFd, F_GETFD) & FD_CLOEXEC, 0);
    ASSERT_TRUE(WriteAll(pair.writeFd, "ping"));
    EXPECT_EQ(ReadWaiting(pair.readFd), "ping");
}

TEST(PipePairTest, FailedPipeLeavesAnInvalidPairAndReports) {
    {
        // The inner scope ends this limit before the second one is set, and it runs before a
        // LogCapture exists.
        DescriptorLimit limit(0);
        ASSERT_TRUE(limit.ok());
        PipePair silent;  // no hook set: same outcome, no report anywhere
        EXPECT_FALSE(silent.valid);
    }
    LogCapture log;
    DescriptorLimit limit(1);  // one descriptor free, a pipe needs two
    ASSERT_TRUE(limit.ok());
    PipePair pair;
    EXPECT_FALSE(pair.valid);
    EXPECT_EQ(pair.readFd, -1);
    EXPECT_EQ(pair.writeFd, -1);
    // Stops the test here if the count is wrong, as the next line indexes the first report.
    ASSERT_EQ(log.reports().size(), 1u);
    const Report& r = log.reports()[0];
    EXPECT_EQ(r.level, 1);
    // EMFILE is the error for a process that has reached its own descriptor limit.
    EXPECT_EQ(r.code, EMFILE);
    EXPECT_EQ(r.category, kCategory);
    EXPECT_EQ(r.message, "error in pipe()");
    EXPECT_EQ(r.file, kCommunicationFile);
    EXPECT_EQ(r.line, 40);
    EXPECT_EQ(r.function, "PipePair");
    EXPECT_TRUE(r.nullTimeStamp);
}

TEST(PipePairTest, DestructorClosesOnlyTheEndsAValidPairHolds) {
    struct Case {
        const char* name;
        bool adoptRead;
        bool adoptWrite;
        bool invalidate;
    };
    // An end given as -1 is one the pair does not hold. The pair counts as valid even with a
    // single end, and its destructor must close exactly that end.
    const Case cases[] = {
        {"read end only", true, false, false},
        {"write end only", false, true, false},
        {"both ends", true, true, false},
        {"invalidated pair", true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawPipe raw;
        ASSERT_GE(raw.readFd, 0);
        {
            PipePair pair(c.adoptRead ? raw.readFd : -1, c.adoptWrite ? raw.writeFd : -1);
            EXPECT_TRUE(pair.valid);
            if (c.invalidate) pair.valid = false;
        }
        const bool readClosed = c.adoptRead && !c.invalidate;
        const bool writeClosed = c.adoptWrite && !c.invalidate;
        // Looked at after the inner scope, so the pair's destructor has already run.
        EXPECT_EQ(IsOpen(raw.readFd), !readClosed);
        EXPECT_EQ(IsOpen(raw.writeFd), !writeClosed);
        // Ends the pair has closed are struck from raw, because their numbers may be handed out
        // again for something else.
        if (readClosed) raw.readFd = -1;
        if (writeClosed) raw.writeFd = -1;
    }
}

// Close lets go of an ended (invalid) pair's descriptors too, once: a
// descriptor number reused after it is not closed again by the destructor.
TEST(PipePairTest, CloseLetsGoOfWhatThePairHoldsValidOrNot) {
    for (bool invalidate : {false, true}) {
        SCOPED_TRACE(invalidate ? "invalidated pair" : "valid pair");
        RawPipe raw;
        ASSERT_GE(raw.readFd, 0);
        int reused[2] = {-1, -1};
        {
            PipePair pair(raw.readFd, raw.writeFd);
            if (invalidate) pair.valid = false;
            pair.Close();
            EXPECT_FALSE(pair.valid);
            EXPECT_EQ(pair.readFd, -1);
            EXPECT_EQ(pair.writeFd, -1);
            EXPECT_FALSE(IsOpen(raw.readFd));
            EXPECT_FALSE(IsOpen(raw.writeFd));
            // A second Close must find nothing left to close.
            pair.Close();
            ASSERT_EQ(pipe(reused), 0);  // takes the numbers just freed
        }
        // The pair's destructor has run by now. Had it kept the old numbers, it would have closed
        // the new pipe that took them over.
        EXPECT_TRUE(IsOpen(reused[0]));
        EXPECT_TRUE(IsOpen(reused[1]));
        close(reused[0]);
        close(reused[1]);
        raw.readFd = -1;
        raw.writeFd = -1;
    }
}

TEST(PipeSinkTest, WritesEachBlockAsOneChunk) {
    // 5000 is larger than the 4096 at which a stream cuts, yet a direct write must still give a
    // single chunk. Cutting comes from the stream's buffer and not from the sink.
    const std::size_t sizes[] = {1, 10, 4096, 5000};
    for (std::size_t size : sizes) {
        SCOPED_TRACE(size);
        PipePair pair;
        PipeSink sink(pair);
        const std::string payload = Pattern(size);
        EXPECT_EQ(sink.write(payload.data(), static_cast<std::streamsize>(size)), static_cast<std::streamsize>(size));
        EXPECT_EQ(ReadWaiting(pair.readFd), Chunk(payload));
        EXPECT_TRUE(pair.valid);
    }
}

TEST(PipeSinkTest, FlushedStreamPutsTagLengthAndPayloadOnThePipe) {
    PipePair pair;
    boost::iostreams::stream<PipeSink> out(pair);
    out.write("0123456789", 10);
    out.flush();
    // The tag 0xF6B4065D with its low byte first, then the length 10 in eight bytes, then the ten
    // digits: 4 + 8 + 10 = 22 bytes.
    const unsigned char expected[22] = {0x5D, 0x06, 0xB4, 0xF6, 10,  0,   0,   0,   0,   0,   0,
                                        0,    '0',  '1',  '2',  '3', '4', '5', '6', '7', '8', '9'};
    const std::string bytes = ReadWaiting(pair.readFd);
    ASSERT_EQ(bytes.size(), 22u);
    // Finds the byte order of the machine. The fixed bytes above hold where the low byte comes
    // first; elsewhere the result is compared with what Chunk builds.
    uint32_t one = 1;
    unsigned char firstByte;
    std::memcpy(&firstByte, &one, 1);
    if (firstByte == 1) {
        EXPECT_EQ(bytes, std::string(reinterpret_cast<const char*>(expected), 22));
    } else {
        EXPECT_EQ(bytes, Chunk("0123456789"));
    }
}

TEST(PipeSinkTest, StreamCutsChunksWhereItsBufferEmpties) {
    struct Case {
        std::size_t written;
        std::vector<std::size_t> chunkSizes;
    };
    // The stream hands its buffer to the sink each time 4096 characters are full, and the flush
    // sends the remainder: 8193 gives 4096 + 4096 + 1. A text of exactly 4096 must not be followed
    // by an empty chunk.
    const Case cases[] = {
        {1, {1}}, {4095, {4095}}, {4096, {4096}}, {5000, {4096, 904}}, {8193, {4096, 4096, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        PipePair pair;
        const std::string text = Pattern(c.written);
        {
            boost::iostreams::stream<PipeSink> out(pair);
            out.write(text.data(), static_cast<std::streamsize>(text.size()));
            out.flush();
            EXPECT_TRUE(out.good());
        }
        // The stream is destroyed before the pipe is read, so a chunk added on closing would show
        // up in the sizes too.
        std::vector<std::string> payloads;
        ASSERT_TRUE(SplitChunks(ReadWaiting(pair.readFd), &payloads));
        std::vector<std::size_t> sizes;
        std::string joined;
        for (const std::string& p : payloads) {
            sizes.push_back(p.size());
            joined += p;
        }
        EXPECT_EQ(sizes, c.chunkSizes);
        EXPECT_EQ(joined, text);
    }
}

TEST(PipeSinkTest, WritesNothingForAnInvalidPairOrAnEmptyBlock) {
    struct Case {
        const char* name;
        bool valid;
        std::streamsize count;
    };
    // Both cases return 0 without a report, but an empty block must leave the pair valid, so a
    // result of 0 alone does not mean failure.
    const Case cases[] = {{"invalid pair", false, 3}, {"empty block", true, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        PipePair pair;
        pair.valid = c.valid;
        PipeSink sink(pair);
        EXPECT_EQ(sink.write("abc", c.count), 0);
        EXPECT_EQ(BytesWaiting(pair.readFd), 0);
        EXPECT_EQ(pair.valid, c.valid);
        EXPECT_TRUE(log.reports().empty());
        pair.valid = true;  // let the destructor close the descriptors
    }
}

// A chunk goes out in one call, and on after a short write; a pipe with only
// a little room left makes the chosen part fail. A one-page pipe keeps the
// room exact: a write of up to PIPE_BUF bytes goes in whole or not at all, and
// a longer one first fills what its size beyond whole pages finds room for.
TEST(PipeSinkTest, FailedPartsAreReportedAndThePairEnds) {
#ifndef F_SETPIPE_SZ
    GTEST_SKIP() << "needs pipes of settable size";
#else
    struct Case {
        const char* name;
        std::size_t prefill;
        std::size_t payload;
        const char* message;
        int line;
        std::size_t onThePipe;  // bytes of the chunk written before the failure
    };
    const long page = sysconf(_SC_PAGESIZE);
    const std::size_t room = static_cast<std::size_t>(page);
    // With a 4096-byte page, the second case leaves 17 bytes free for a chunk of 22, which goes in
    // whole or not at all, so nothing is written. The third leaves 4 bytes and sends a chunk of
    // 4100: the 4 bytes beyond a whole page fit, which is just the tag. The last starts empty and
    // takes 4096 bytes, the header and 4084 of payload.
    const Case cases[] = {
        {"no room for the tag", room, 10, "error writing tag", 282, 0},
        {"a small chunk goes whole or not at all", room - 12 - 5, 10, "error writing tag", 282, 0},
        {"room for the tag only", room - 4, room - 8, "error writing length", 279, 4},
        {"room for the header and some payload", 0, room + 100, "error writing chunk", 274, room},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PipePair pair;
        // The call returns the size really set. The cases count on exactly one page, so a larger
        // pipe must stop the test.
        ASSERT_EQ(fcntl(pair.writeFd, F_SETPIPE_SZ, static_cast<int>(page)), page);
        // Without this a full pipe would block the write for good, as nobody is reading; now it
        // fails with EAGAIN.
        ASSERT_TRUE(SetNonBlocking(pair.writeFd));
        ASSERT_TRUE(WriteAll(pair.writeFd, std::string(c.prefill, 'x')));
        LogCapture log;
        PipeSink sink(pair);
        const std::string payload = Pattern(c.payload);
        // The result is 0 even where part of the chunk has reached the pipe, so a caller cannot
        // tell from it how much went out.
        EXPECT_EQ(sink.write(payload.data(), static_cast<std::streamsize>(payload.size())), 0);
        ASSERT_EQ(log.reports().size(), 1u);
        const Report& r = log.reports()[0];
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(r.line, c.line);
        EXPECT_EQ(r.code, EAGAIN);
        EXPECT_EQ(r.level, 1);
        EXPECT_EQ(r.function, "write");
        EXPECT_EQ(r.file, kCommunicationFile);
        EXPECT_EQ(r.category, kCategory);
        EXPECT_TRUE(r.nullTimeStamp);
        EXPECT_FALSE(pair.valid);
        // The pipe must hold the filler followed by exactly the part of the chunk that fitted,
        // with nothing added after the failure.
        EXPECT_EQ(ReadWaiting(pair.readFd), std::string(c.prefill, 'x') + Chunk(payload).substr(0, c.onThePipe));
        pair.valid = true;
    }
#endif
}

TEST(PipeSinkTest, ClosedReaderWithIgnoredSigpipeInvalidatesThePair) {
    struct sigaction ignore {
    }, saved{};
    // By default SIGPIPE ends the process. With the signal ignored, writing to a pipe without a
    // reader fails with EPIPE instead.
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &saved), 0);
    PipePair pair;
    close(pair.readFd);
    // Marks the read end as no longer held, so the destructor does not close the number again.
    pair.readFd = -1;
    {
        LogCapture log;
        PipeSink sink(pair);
        EXPECT_EQ(sink.write("abc", 3), 0);
        ASSERT_EQ(log.reports().size(), 1u);
        EXPECT_EQ(log.reports()[0].message, "error writing tag");
        EXPECT_EQ(log.reports()[0].code, EPIPE);
        EXPECT_FALSE(pair.valid);
        // Once invalid the sink stays silent and leaves the descriptor alone.
        EXPECT_EQ(sink.write("abc", 3), 0);
        EXPECT_EQ(log.reports().size(), 1u);
    }
    // The handling of a signal belongs to the whole process, so it is put back for the tests that
    // follow.
    sigaction(SIGPIPE, &saved, nullptr);
    pair.valid = true;
}

TEST(ChunkWriterTest, GathersTheChunksASinkWouldWriteAndWritesThemTogether) {
    const std::vector<std::size_t> blocks = {1, 4096, 5000, 10};
    PipePair pair;
    ProcessPipe::ChunkWriter writer(pair);
    std::string expected;
    for (std::size_t size : blocks) {
        const std::string block = Pattern(size);
        // The block goes out of scope at the end of this turn while its bytes are compared after
        // the flush, so Add must not rely on the caller's memory staying alive.
        writer.Add(block.data(), block.size());
        // Blocks are cut at 4096 bytes and not joined with their neighbours. The four blocks give
        // chunks of 1, 4096, 4096, 904 and 10 bytes, which is 9107 bytes of payload and 60 of
        // headers.
        for (std::size_t at = 0; at < size; at += 4096) expected += Chunk(block.substr(at, 4096));
    }
    // Nothing may reach the pipe before Flush; Pending counts headers as well as payload.
    EXPECT_EQ(BytesWaiting(pair.readFd), 0);
    EXPECT_EQ(writer.Pending(), expected.size());
    EXPECT_EQ(writer.Flush(), expected.size());
    EXPECT_EQ(writer.Pending(), 0u);
    EXPECT_TRUE(ReadWaiting(pair.readFd) == expected);
    EXPECT_EQ(writer.Flush(), 0u);
}

// A one-page pipe that cannot wait takes the first page; the report names the
// part of the chunk where that page ended.
TEST(ChunkWriterTest, FailedWriteNamesThePartItCut) {
#ifndef F_SETPIPE_SZ
    GTEST_SKIP() << "needs pipes of settable size";
#else
    const long page = sysconf(_SC_PAGESIZE);
    const std::size_t room = static_cast<std::size_t>(page);
    struct Case {
        const char* name;
        std::vector<std::size_t> blocks;
        const char* message;
    };
    // With a 4096-byte page, a first block of 4082 makes a chunk of 4094, so 2 bytes of the next
    // tag still fit. A block of 4080 leaves room for the whole tag, and the length is cut off.
    // Three blocks of 2000 make chunks of 2012: two take 4024 bytes, and the last 72 hold the
    // third header and 60 bytes of its payload.
    const Case cases[] = {
        {"inside a tag", {room - 12 - 2, 100}, "error writing tag"},
        {"inside a length", {room - 12 - 4, 100}, "error writing length"},
        {"inside a payload", {2000, 2000, 2000}, "error writing chunk"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PipePair pair;
        ASSERT_EQ(fcntl(pair.writeFd, F_SETPIPE_SZ, static_cast<int>(page)), page);
        ASSERT_TRUE(SetNonBlocking(pair.writeFd));
        ProcessPipe::ChunkWriter writer(pair);
        for (std::size_t size : c.blocks) writer.Add(Pattern(size).data(), size);
        LogCapture log;
        // Unlike a failing PipeSink write, a failing Flush returns the number of bytes that did go
        // out.
        EXPECT_EQ(writer.Flush(), room);
        ASSERT_EQ(log.reports().size(), 1u);
        EXPECT_EQ(log.reports()[0].message, c.message);
        EXPECT_EQ(log.reports()[0].code, EAGAIN);
        EXPECT_FALSE(pair.valid);
        EXPECT_EQ(writer.Pending(), 0u) << "the rest is dropped";
        pair.valid = true;
    }
#endif
}

// One scripted read on a source: how much it asks for, and what it must give.
struct Step {
    std::streamsize ask;
    // Above 0 is a count of bytes, 0 is an empty chunk, and -1 is end of stream or an error.
    std::streamsize result;
    std::string bytes;  // the bytes delivered when result is positive
};

struct Expected {
    std::string message;
    int line;
    // For an unknown tag this is the tag itself; for end of file inside a header it is 0, since no
    // call failed.
    int code;
};

struct SourceCase {
    const char* name;
    std::string wire;   // bytes on the pipe before reading
    bool writerCloses;  // end of file after `wire`
    // Run in order on one source, so the position inside a chunk carries over from step to step.
    std::vector<Step> steps;
    bool validAfter;
    std::vector<Expected> reports;
};

TEST(PipeSourceTest, DeliversChunkPayloadsAsScripted) {
    const std::string ten = "0123456789";
    // Three kinds of ending differ here. A length out of range gives -1 but leaves the pair valid
    // and reports nothing. End of file makes the pair invalid, quietly when it comes between
    // chunks, in the tag or in a payload, and with a report once the tag is complete. An unknown
    // tag is reported and the pair kept. In the oversized case the low half of 0x100000005 is 5,
    // the size of "hello", so a reader that dropped the high half would deliver that text.
    const SourceCase cases[] = {
        {"a call takes at most the current chunk",
         Chunk(ten) + Chunk("abc"),
         true,
         {{4096, 10, ten}, {4096, 3, "abc"}, {4096, -1, ""}},
         false,
         {}},
        {"partial reads go on without a header",
         Chunk(ten),
         true,
         {{3, 3, "012"}, {4, 4, "3456"}, {4096, 3, "789"}, {4096, -1, ""}},
         false,
         {}},
        {"an empty chunk reads as 0 and the next chunk follows",
         Chunk("") + Chunk("xy"),
         true,
         {{4096, 0, ""}, {4096, 2, "xy"}},
         true,
         {}},
        {"a length past 2^31 - 1 ends the stream, whatever its low half says",
         Header(0x100000005LL) + "hello" + Chunk("z"),
         false,
         {{4096, -1, ""}},
         true,
         {}},
        {"the longest length that fits is taken as it is",
         Header(0x7FFFFFFFLL) + "hello",
         false,
         {{4096, 5, "hello"}},
         true,
         {}},
        {"a negative length ends the stream", Header(-1) + "zz", false, {{4096, -1, ""}}, true, {}},
        {"end of file inside a payload",
         Header(10) + "abc",
         true,
         {{4096, 3, "abc"}, {4096, -1, ""}, {4096, -1, ""}},
         false,
         {}},
        {"end of file inside the tag ends the stream quietly",
         std::string("\x5D\x06", 2),
         true,
         {{4096, -1, ""}},
         false,
         {}},
        {"unknown tag: reported, pair kept, next four bytes are the next tag",
         Header(3, 0x11223344).substr(0, 4) + Chunk("ok"),
         false,
         {{4096, -1, ""}, {4096, 2, "ok"}},
         true,
         {{"error: unknown pipe tag", 194, 0x11223344}}},
        {"end of file right after a tag",
         Header(10).substr(0, 4),
         true,
         {{4096, -1, ""}, {4096, -1, ""}},
         false,
         {{"error reading length", 191, 0}}},
        {"end of file inside the length",
         Header(10).substr(0, 7),
         true,
         {{4096, -1, ""}},
         false,
         {{"error reading length", 191, 0}}},
    };
    for (const SourceCase& c : cases) {
        SCOPED_TRACE(c.name);
        PipePair pair;
        ASSERT_TRUE(WriteAll(pair.writeFd, c.wire));
        // Cases that do not close the writer must be satisfied by the bytes already on the pipe,
        // because a further read would block.
        if (c.writerCloses) {
            close(pair.writeFd);
            pair.writeFd = -1;
        }
        LogCapture log;
        PipeSource source(pair);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const Step& step = c.steps[i];
            std::string into(static_cast<std::size_t>(step.ask), '\0');
            const std::streamsize got = source.read(&into[0], step.ask);
            // Ends the test on a mismatch, as the later steps assume that this one left the source
            // at the right place.
            ASSERT_EQ(got, step.result);
            if (got > 0) {
                EXPECT_EQ(into.substr(0, static_cast<std::size_t>(got)), step.bytes);
            }
        }
        EXPECT_EQ(pair.valid, c.validAfter);
        // The counts must agree before the loop below indexes both lists.
        ASSERT_EQ(log.reports().size(), c.reports.size());
        for (std::size_t i = 0; i < c.reports.size(); ++i) {
            const Report& r = log.reports()[i];
            EXPECT_EQ(r.message, c.reports[i].message);
            EXPECT_EQ(r.line, c.reports[i].line);
            EXPECT_EQ(r.code, c.reports[i].code);
            EXPECT_EQ(r.level, 1);
            EXPECT_EQ(r.function, "StartNextChunk");
            EXPECT_EQ(r.file, kCommunicationFile);
            EXPECT_EQ(r.category, kCategory);
            EXPECT_TRUE(r.nullTimeStamp);
        }
        pair.valid = true;
    }
}

TEST(PipeSourceTest, PartialReadLeavesTheRestOfTheChunk) {
    PipePair pair;
    ASSERT_TRUE(WriteAll(pair.writeFd, Chunk("0123456789")));
    PipeSource source(pair);
    char into[3];
    ASSERT_EQ(source.read(into, 3), 3);
    // 10 - 3 = 7 bytes of the chunk are still to come. The same 7 are still in the pipe, so the
    // source does not read ahead of what it was asked for.
    EXPECT_EQ(source.remaining, 7);
    EXPECT_EQ(BytesWaiting(pair.readFd), 7);
}

TEST(PipeSourceTest, ReadErrorsAreReportedWithErrno) {
    struct Case {
        const char* name;
        std::string wire;
        const char* message;
        int line;
        const char* function;
    };
    // The writer stays open, so an empty pipe that cannot wait gives EAGAIN here and not end of
    // file. The first case fails on the tag; the second has a full header and fails on its
    // payload.
    const Case cases[] = {
        {"nothing where a tag should be", "", "error reading tag", 197, "StartNextChunk"},
        {"nothing where the payload should be", Header(10), "error reading from pipe", 240, "read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PipePair pair;
        ASSERT_TRUE(SetNonBlocking(pair.readFd));
        ASSERT_TRUE(WriteAll(pair.writeFd, c.wire));
        LogCapture log;
        PipeSource source(pair);
        char into[16];
        EXPECT_EQ(source.read(into, sizeof into), -1);
        EXPECT_FALSE(pair.valid);
        ASSERT_EQ(log.reports().size(), 1u);
        const Report& r = log.reports()[0];
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(r.line, c.line);
        EXPECT_EQ(r.function, c.function);
        EXPECT_EQ(r.code, EAGAIN);
        EXPECT_EQ(r.level, 1);
        EXPECT_EQ(r.file, kCommunicationFile);
        EXPECT_TRUE(r.nullTimeStamp);
        pair.valid = true;
    }
}

TEST(PipeSourceTest, InvalidPairIsNotReadAgain) {
    PipePair pair;
    close(pair.writeFd);
    pair.writeFd = -1;
    PipeSource source(pair);
    char into[16];
    ASSERT_EQ(source.read(into, sizeof into), -1);  // end of file between chunks
    ASSERT_FALSE(pair.valid);

    // Point the dead pair at a pipe with a chunk waiting: it must stay untouched.
    RawPipe other;
    ASSERT_TRUE(WriteAll(other.writeFd, Chunk("data")));
    const int endedFd = pair.readFd;
    pair.readFd = other.readFd;
    EXPECT_EQ(source.read(into, sizeof into), -1);
    // The whole chunk is still there: 12 bytes of header and 4 of "data".
    EXPECT_EQ(BytesWaiting(other.readFd), 16);
    // The pair gets its own descriptor back, so that its destructor closes that one and not the
    // one belonging to the other pipe.
    pair.readFd = endedFd;
    pair.valid = true;
}

TEST(PipeStreamTest, TextRoundTripsThroughSinkAndSourceStreams) {
    PipePair pair;
    // All of it is written before anything is read, so it has to fit in the pipe. Three chunks
    // make 10000 + 36 bytes, well under the usual 65536 on Linux.
    const std::string text = Pattern(10000);
    {
        boost::iostreams::stream<PipeSink> out(pair);
        out << text;
        out.flush();
    }
    // The iterators below read until end of file, which comes only when the write end is closed.
    close(pair.writeFd);
    pair.writeFd = -1;
    boost::iostreams::stream<PipeSource> in(pair);
    std::string received((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(received, text);
    EXPECT_FALSE(pair.valid);  // the stream read on to end of file
    pair.valid = true;
}

// A writer may hand a header over in pieces; the reader waits for the rest.
// The second piece goes only once the reader has taken the first, so that the
// reader's calls see exactly the cut.
TEST(PipeSourceTest, HeaderCutAtAnyByteIsReadWhole) {
    const std::string wire = Chunk("first") + Chunk("second");
    // Covers each cut inside the 12-byte header: 1 to 3 fall in the tag, 4 between tag and length,
    // and 5 to 11 in the length.
    for (std::size_t cut = 1; cut < 12; ++cut) {
        SCOPED_TRACE(cut);
        PipePair pair;
        LogCapture log;
        // Set in the writer thread and looked at only after the join, so it needs no lock.
        bool firstTaken = false;
        std::thread writer([&] {
            WriteAll(pair.writeFd, wire.substr(0, cut));
            firstTaken = KivTest::WaitUntil([&] { return BytesWaiting(pair.readFd) == 0; });
            WriteAll(pair.writeFd, wire.substr(cut));
        });
        PipeSource source(pair);
        char into[16];
        const std::streamsize got = source.read(into, sizeof into);
        // Joined before the assertions, because one that fails returns from the test, and
        // destroying a thread that is still joinable ends the program.
        writer.join();
        EXPECT_TRUE(firstTaken) << "the reader never took the first piece";
        ASSERT_EQ(got, 5);
        EXPECT_EQ(std::string(into, 5), "first");
        ASSERT_EQ(source.read(into, sizeof into), 6);
        EXPECT_EQ(std::string(into, 6), "second");
        EXPECT_TRUE(pair.valid);
        EXPECT_TRUE(log.reports().empty());
    }
}

// A signal whose handler does not restart calls makes a blocked read or write
// return early. The pipe library goes back into the call, so the transfer
// completes and the pair stays valid.
TEST(PipeSignalTest, InterruptedReadsGoOn) {
    struct Case {
        const char* name;
        std::string before;  // on the pipe when the read starts
        std::string after;   // written once the read was interrupted
        std::string expected;
    };
    // The three cases block at different places: before the first byte, after the tag and 2 bytes
    // of the length, and after a complete header with no payload yet.
    const Case cases[] = {
        {"waiting for a header", "", Chunk("after the signal"), "after the signal"},
        {"waiting for the rest of a header", Chunk("x").substr(0, 6), Chunk("x").substr(6), "x"},
        {"waiting for a payload", Header(4), "body", "body"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PipePair pair;
        LogCapture log;
        ASSERT_TRUE(WriteAll(pair.writeFd, c.before));
        PipeSource source(pair);
        char into[64];
        std::streamsize got = 0;
        // The first function makes the call that must block, in the system call named next. The
        // second supplies the bytes that let it finish, and got is looked at only after this
        // returns.
        const KivTest::Interruption seen = KivTest::InterruptBlockedCall(
            [&] { got = source.read(into, sizeof into); }, SYS_read, [&] { WriteAll(pair.writeFd, c.after); });
        EXPECT_TRUE(seen.blocked && seen.interrupted);
        // Being blocked a second time shows that the read was made again, and did not merely find
        // the new bytes on its first try.
        EXPECT_TRUE(seen.blockedAgain) << "the read was not made again after the signal";
        ASSERT_EQ(got, static_cast<std::streamsize>(c.expected.size()));
        EXPECT_EQ(std::string(into, c.expected.size()), c.expected);
        EXPECT_TRUE(pair.valid);
        EXPECT_TRUE(log.reports().empty());
    }

    SCOPED_TRACE("the line buffer");
    PipePair pair;
    ProcessPipe::Linebuffer lines(pair);
    std::vector<std::string> got;
    // The same check for GetLines, which reads the pipe without chunk framing, so a plain line of
    // text is enough to release it.
    const KivTest::Interruption seen = KivTest::InterruptBlockedCall([&] { got = lines.GetLines(); }, SYS_read,
                                                                     [&] { WriteAll(pair.writeFd, "one line\n"); });
    EXPECT_TRUE(seen.blocked && seen.interrupted && seen.blockedAgain);
    EXPECT_EQ(got, std::vector<std::string>{"one line"});
    EXPECT_TRUE(pair.valid);
}

TEST(PipeSignalTest, InterruptedWritesGoOn) {
    struct Case {
        const char* name;
        bool fullPipe;
        std::size_t payload;
    };
    // A full pipe blocks the write before its first byte. The other payload is three times the
    // usual 65536-byte pipe, so the write fills the pipe and then blocks with part of the chunk
    // already sent.
    const Case cases[] = {
        {"waiting for room before the first byte", true, 5},
        {"waiting for room part way through a chunk larger than the pipe", false, 3 * 65536},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PipePair pair;
        LogCapture log;
        std::string filled;
        if (c.fullPipe) {
            // Filling byte by byte must end with a failed write instead of blocking. The flag is
            // cleared again afterwards, since the sink's own write has to block for the signal to
            // interrupt it.
            ASSERT_TRUE(SetNonBlocking(pair.writeFd));
            while (write(pair.writeFd, "f", 1) == 1) filled += 'f';
            ASSERT_EQ(fcntl(pair.writeFd, F_SETFL, fcntl(pair.writeFd, F_GETFL) & ~O_NONBLOCK), 0);
        }
        const std::string payload = Pattern(c.payload);
        // The filler went in first, so it comes out ahead of the chunk.
        const std::string expected = filled + Chunk(payload);
        PipeSink sink(pair);
        std::streamsize written = 0;
        std::string received;
        // The wait is looked for in writev, the call in which the sink sends its chunk. Reading
        // the expected number of bytes makes the room that lets the write finish.
        const KivTest::Interruption seen = KivTest::InterruptBlockedCall(
            [&] { written = sink.write(payload.data(), static_cast<std::streamsize>(payload.size())); }, SYS_writev,
            [&] { received = ReadFor(pair.readFd, expected.size()); });
        EXPECT_TRUE(seen.blocked && seen.interrupted);
        EXPECT_TRUE(seen.blockedAgain) << "the write was not made again after the signal";
        EXPECT_EQ(written, static_cast<std::streamsize>(payload.size()));
        // A chunk begun again from the start after the signal, or continued at the wrong offset,
        // would differ here even if the count returned were right.
        EXPECT_TRUE(received == expected) << "the chunk did not arrive whole";
        EXPECT_TRUE(pair.valid);
        EXPECT_TRUE(log.reports().empty());
    }
}

}  // namespace
