// The channel over real pipes: chunks per message, what stays in the pipe,
// the closing newline, and the failure paths.

#include <csignal>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "FSGrabMsg.h"
#include "MsgComm.h"
#include "ProcessPipeCommunication.h"
#include "TestMessages.h"

using MessageTesting::Encode;
using MessageTesting::MessageOfTextSize;
using MessageTesting::SameMessage;
using ProcessPipe::PipePair;

namespace {

const uint32_t kTag = 0xF6B4065D;

int BytesInPipe(int fd) {
    int count = -1;
    EXPECT_EQ(ioctl(fd, FIONREAD, &count), 0);
    return count;
}

std::string Drain(int fd) {
    std::string bytes(static_cast<std::size_t>(BytesInPipe(fd)), '\0');
    if (!bytes.empty()) {
        EXPECT_EQ(read(fd, &bytes[0], bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    return bytes;
}

// Splits raw pipe bytes into chunk payloads; fails the test on a malformed chunk.
std::vector<std::string> Chunks(const std::string& bytes) {
    std::vector<std::string> payloads;
    std::size_t at = 0;
    while (at < bytes.size()) {
        uint32_t tag = 0;
        int64_t length = 0;
        if (bytes.size() - at < 12) {
            ADD_FAILURE() << "partial chunk header";
            break;
        }
        std::memcpy(&tag, bytes.data() + at, 4);
        std::memcpy(&length, bytes.data() + at + 4, 8);
        EXPECT_EQ(tag, kTag);
        at += 12;
        if (length < 0 || static_cast<uint64_t>(length) > bytes.size() - at) {
            ADD_FAILURE() << "chunk length " << length << " beyond the pipe's " << bytes.size() - at << " bytes";
            break;
        }
        payloads.push_back(bytes.substr(at, static_cast<std::size_t>(length)));
        at += static_cast<std::size_t>(length);
    }
    return payloads;
}

// Chunks as some other writer might cut them.
void WriteChunk(int fd, const std::string& payload) {
    const int64_t length = static_cast<int64_t>(payload.size());
    std::string chunk(12, '\0');
    std::memcpy(&chunk[0], &kTag, 4);
    std::memcpy(&chunk[4], &length, 8);
    chunk += payload;
    ASSERT_EQ(write(fd, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
}

// A pair that is not usable; it closes nothing.
struct UnusablePair : PipePair {
    UnusablePair() : PipePair(-1, -1) { valid = false; }
};

TEST(MsgComm, OneChunkPerStreamBufferOfText) {
    struct Case {
        std::size_t textSize;
        std::vector<std::size_t> chunks;
    };
    const Case cases[] = {
        {56, {56}},        {90, {90}},           {4095, {4095}},          {4096, {4096}},
        {4097, {4096, 1}}, {8192, {4096, 4096}}, {8193, {4096, 4096, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.textSize);
        PipePair pipe;
        ASSERT_TRUE(pipe.valid);
        UnusablePair none;
        MsgComm sender(none, pipe);
        const FSGrabMsg msg = c.textSize == 56 ? FSGrabMsg() : MessageOfTextSize(c.textSize);
        ASSERT_TRUE(sender.SendMsg(msg));

        const std::vector<std::string> chunks = Chunks(Drain(pipe.readFd));
        std::vector<std::size_t> sizes;
        std::string text;
        for (const std::string& chunk : chunks) {
            sizes.push_back(chunk.size());
            text += chunk;
        }
        EXPECT_EQ(sizes, c.chunks);
        EXPECT_EQ(text, Encode(msg));
    }
}

TEST(MsgComm, EveryMessageArrivesWholeAndLeavesNothingBehind) {
    PipePair pipe;
    ASSERT_TRUE(pipe.valid);
    MsgComm channel(pipe, pipe);
    FSGrabMsg renamed(KivFileEvent::DirRenamed, KivFileEvent::PathDescriptor(), "a b\nc", std::string("d\0\xFF", 3));
    renamed.descriptor.path = L"/w \U0001F600";
    renamed.descriptor.cookie = UINT64_MAX;
    const FSGrabMsg messages[] = {FSGrabMsg(),
                                  renamed,
                                  MessageOfTextSize(4096),
                                  MessageOfTextSize(4097),
                                  MessageOfTextSize(8193),
                                  MessageOfTextSize(20000)};
    for (const FSGrabMsg& msg : messages) {
        SCOPED_TRACE(Encode(msg).size());
        ASSERT_TRUE(channel.SendMsg(msg));
        FSGrabMsg received;
        ASSERT_TRUE(channel.GetMsg(received));
        EXPECT_TRUE(SameMessage(msg, received));
        // Not even the closing newline, in its own chunk or buffered: otherwise
        // the pipe or the buffer would hold data that no message follows.
        EXPECT_EQ(BytesInPipe(pipe.readFd), 0);
        EXPECT_FALSE(channel.MessageBuffered());
    }
    EXPECT_TRUE(pipe.valid);
}

TEST(MsgComm, SecondQueuedMessageStaysInThePipe) {
    PipePair pipe;
    ASSERT_TRUE(pipe.valid);
    MsgComm channel(pipe, pipe);
    FSGrabMsg first(KivFileEvent::FileModified, KivFileEvent::PathDescriptor(), "/first", "");
    FSGrabMsg second;
    second.type = static_cast<MsgType>(-1);
    second.event = static_cast<KivFileEvent::EventType>(-1);
    ASSERT_TRUE(channel.SendMsg(first));
    ASSERT_TRUE(channel.SendMsg(second));

    FSGrabMsg received;
    ASSERT_TRUE(channel.GetMsg(received));
    EXPECT_TRUE(SameMessage(first, received));
    EXPECT_EQ(BytesInPipe(pipe.readFd), static_cast<int>(12 + Encode(second).size()));

    FSGrabMsg next;
    ASSERT_TRUE(channel.GetMsg(next));
    EXPECT_TRUE(SameMessage(second, next));
    EXPECT_EQ(BytesInPipe(pipe.readFd), 0);
}

// Other writers may cut the text anywhere; the channel takes the closing
// newline only when it is there already. The read end is non-blocking, so a
// read that would have waited fails and shows in the pair.
TEST(MsgComm, ClosingNewlineIsTakenOnlyWhenItIsAlreadyThere) {
    const FSGrabMsg one = MessageOfTextSize(300);
    const FSGrabMsg two = MessageOfTextSize(200);
    const std::string oneText = Encode(one).substr(0, 299);
    const std::string twoText = Encode(two);
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        bool secondFollows;
        int leftInPipeAfterFirst;  // a chunk header the channel began is no longer there
    };
    const Case cases[] = {
        {"newline not sent yet", {oneText}, false, 0},
        {"newline in a chunk of its own", {oneText, "\n"}, false, 0},
        {"next message where the newline would be", {oneText, twoText}, true, 200 - 1},
        {"newline and next message in one chunk", {oneText + "\n" + twoText}, true, 0},
        {"chunk starting with the newline", {oneText, "\n" + twoText}, true, 200},
        {"newline cut from a longer chunk", {oneText + "\n", twoText}, true, 12 + 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PipePair pipe;
        ASSERT_TRUE(pipe.valid);
        ASSERT_EQ(fcntl(pipe.readFd, F_SETFL, fcntl(pipe.readFd, F_GETFL) | O_NONBLOCK), 0);
        UnusablePair none;
        MsgComm receiver(pipe, none);
        for (const std::string& chunk : c.chunks) WriteChunk(pipe.writeFd, chunk);

        FSGrabMsg received;
        ASSERT_TRUE(receiver.GetMsg(received));
        EXPECT_TRUE(SameMessage(one, received));
        EXPECT_EQ(BytesInPipe(pipe.readFd), c.leftInPipeAfterFirst);
        if (c.secondFollows) {
            FSGrabMsg next;
            ASSERT_TRUE(receiver.GetMsg(next));
            EXPECT_TRUE(SameMessage(two, next));
        }
        EXPECT_EQ(BytesInPipe(pipe.readFd), 0);
        EXPECT_FALSE(receiver.MessageBuffered());
        EXPECT_TRUE(pipe.valid) << "a read found the pipe empty";
    }
}

TEST(MsgComm, UnusablePairsGetNoStreamAndTouchNoDescriptor) {
    PipePair pipe;
    ASSERT_TRUE(pipe.valid);
    WriteChunk(pipe.writeFd, Encode(FSGrabMsg()));
    const int before = BytesInPipe(pipe.readFd);
    pipe.valid = false;
    {
        MsgComm channel(pipe, pipe);
        EXPECT_FALSE(channel.CanReceive());
        FSGrabMsg received;
        EXPECT_FALSE(channel.GetMsg(received));
        EXPECT_FALSE(channel.SendMsg(FSGrabMsg()));
    }
    EXPECT_EQ(BytesInPipe(pipe.readFd), before);
    pipe.valid = true;  // owned again, so that it closes its descriptors
}

class IgnoredSigpipe {
public:
    IgnoredSigpipe() {
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ignore, &previous_);
    }
    ~IgnoredSigpipe() { sigaction(SIGPIPE, &previous_, nullptr); }

private:
    struct sigaction previous_;
};

TEST(MsgComm, SendFailsOnceTheReaderHasGone) {
    IgnoredSigpipe ignored;
    PipePair pipe;
    ASSERT_TRUE(pipe.valid);
    UnusablePair none;
    MsgComm sender(none, pipe);
    ASSERT_TRUE(sender.SendMsg(FSGrabMsg()));
    close(pipe.readFd);
    pipe.readFd = -1;

    EXPECT_FALSE(sender.SendMsg(FSGrabMsg())) << "the chunk write failed";
    EXPECT_FALSE(pipe.valid);
    EXPECT_FALSE(sender.SendMsg(FSGrabMsg()));
    sender.BeginBatch();
    EXPECT_FALSE(sender.SendMsg(FSGrabMsg()));
    EXPECT_EQ(sender.EndBatch(), 0u);
}

// What leaves a batch, and when: nothing while it gathers, then the same
// chunks as the messages one by one would give.
TEST(MsgComm, BatchSendsTheSameChunksTogether) {
    const FSGrabMsg messages[] = {FSGrabMsg(), MessageOfTextSize(90), MessageOfTextSize(4097), MessageOfTextSize(8193),
                                  MessageOfTextSize(200)};
    std::string oneByOne;
    {
        PipePair pipe;
        UnusablePair none;
        MsgComm sender(none, pipe);
        for (const FSGrabMsg& msg : messages) ASSERT_TRUE(sender.SendMsg(msg));
        oneByOne = Drain(pipe.readFd);
    }
    PipePair pipe;
    UnusablePair none;
    MsgComm sender(none, pipe);
    EXPECT_EQ(sender.EndBatch(), 0u) << "no batch is open";
    sender.BeginBatch();
    for (const FSGrabMsg& msg : messages) {
        ASSERT_TRUE(sender.SendMsg(msg));
        sender.BeginBatch();  // no nesting: still the same batch
    }
    EXPECT_EQ(BytesInPipe(pipe.readFd), 0);
    EXPECT_EQ(sender.EndBatch(), std::size(messages));
    EXPECT_TRUE(Drain(pipe.readFd) == oneByOne);
    EXPECT_EQ(sender.EndBatch(), 0u);

    ASSERT_TRUE(sender.SendMsg(FSGrabMsg())) << "after the batch, messages leave at once again";
    EXPECT_EQ(BytesInPipe(pipe.readFd), 12 + 56);
}

TEST(MsgComm, LargeBatchLeavesInPartsAsItGrows) {
#ifndef F_SETPIPE_SZ
    GTEST_SKIP() << "needs pipes of settable size";
#else
    PipePair pipe;
    ASSERT_GE(fcntl(pipe.writeFd, F_SETPIPE_SZ, 1 << 20), 1 << 20);
    UnusablePair none;
    MsgComm sender(none, pipe);
    const FSGrabMsg msg = MessageOfTextSize(1000);
    const int perMessage = 12 + 1000;
    sender.BeginBatch();
    int sent = 0;
    while (BytesInPipe(pipe.readFd) == 0 && sent < 1000) {
        ASSERT_TRUE(sender.SendMsg(msg));
        ++sent;
    }
    EXPECT_EQ(sent, 64 * 1024 / perMessage + 1) << "the batch went out once it held 64 KiB";
    EXPECT_EQ(BytesInPipe(pipe.readFd), sent * perMessage);
    ASSERT_TRUE(sender.SendMsg(msg));
    EXPECT_EQ(sender.EndBatch(), static_cast<std::size_t>(sent + 1));
    EXPECT_EQ(BytesInPipe(pipe.readFd), (sent + 1) * perMessage);
#endif
}

// A one-page pipe that cannot wait for room takes the first page of the
// batch; the messages wholly in it count, the rest fail.
TEST(MsgComm, BatchCountsOnlyTheMessagesThatWentOutWhole) {
#ifndef F_SETPIPE_SZ
    GTEST_SKIP() << "needs pipes of settable size";
#else
    PipePair pipe;
    const long page = sysconf(_SC_PAGESIZE);
    ASSERT_EQ(fcntl(pipe.writeFd, F_SETPIPE_SZ, static_cast<int>(page)), page);
    ASSERT_EQ(fcntl(pipe.writeFd, F_SETFL, fcntl(pipe.writeFd, F_GETFL) | O_NONBLOCK), 0);
    UnusablePair none;
    MsgComm sender(none, pipe);
    const int perMessage = 12 + 56;
    const int count = 2 * static_cast<int>(page) / perMessage;
    sender.BeginBatch();
    for (int i = 0; i < count; ++i) ASSERT_TRUE(sender.SendMsg(FSGrabMsg()));
    EXPECT_EQ(sender.EndBatch(), static_cast<std::size_t>(page / perMessage));
    EXPECT_FALSE(pipe.valid);
    EXPECT_EQ(BytesInPipe(pipe.readFd), page);
    EXPECT_FALSE(sender.SendMsg(FSGrabMsg()));
    pipe.valid = true;
#endif
}

TEST(MsgComm, EndOfPipeFailsForGood) {
    PipePair pipe;
    ASSERT_TRUE(pipe.valid);
    MsgComm channel(pipe, pipe);
    ASSERT_TRUE(channel.SendMsg(FSGrabMsg()));
    close(pipe.writeFd);
    pipe.writeFd = -1;

    FSGrabMsg received;
    EXPECT_TRUE(channel.GetMsg(received));
    EXPECT_FALSE(channel.GetMsg(received));
    EXPECT_FALSE(pipe.valid);
    EXPECT_FALSE(channel.CanReceive());
    EXPECT_FALSE(channel.GetMsg(received));
}

// An empty chunk, which only some other writer sends, reads as the end of the
// stream: the extraction it meets ends there.
TEST(MsgComm, EmptyChunkWhereAMessageBeginsEndsTheInput) {
    PipePair pipe;
    ASSERT_TRUE(pipe.valid);
    MsgComm channel(pipe, pipe);
    WriteChunk(pipe.writeFd, "");
    ASSERT_TRUE(channel.SendMsg(FSGrabMsg()));
    FSGrabMsg received;
    EXPECT_FALSE(channel.GetMsg(received));
    EXPECT_FALSE(channel.CanReceive());
    EXPECT_TRUE(pipe.valid);
}

TEST(MsgComm, RefusedHeaderLeavesTheChannelUsable) {
    PipePair pipe;
    ASSERT_TRUE(pipe.valid);
    MsgComm channel(pipe, pipe);
    // A header of a later library version is refused; what follows it is
    // read by the next call.
    WriteChunk(pipe.writeFd, "22 serialization::archive 10\n");
    ASSERT_TRUE(channel.SendMsg(FSGrabMsg()));
    FSGrabMsg received;
    EXPECT_FALSE(channel.GetMsg(received));
    EXPECT_TRUE(channel.CanReceive());
    ASSERT_TRUE(channel.GetMsg(received));
    EXPECT_TRUE(SameMessage(FSGrabMsg(), received));
}

// With read-ahead, one read takes what the pipe holds, up to 64 KiB. Every
// message that waits is seen either in the buffer or by a poll of the pipe,
// also where a read ended inside a chunk header, and the pipe is said emptied
// by a read only when it was.
TEST(MsgComm, ReadAheadTakesManyMessagesPerReadAndShowsWhatItHolds) {
#ifndef F_SETPIPE_SZ
    GTEST_SKIP() << "needs pipes of settable size";
#else
    PipePair pipe;
    ASSERT_GE(fcntl(pipe.writeFd, F_SETPIPE_SZ, 1 << 20), 1 << 20);
    // Chunks of 68, 4108 + 13 and 620 bytes, then of 1012: the first read of
    // 64 KiB ends 7 bytes into a header.
    std::vector<FSGrabMsg> messages = {FSGrabMsg(), MessageOfTextSize(4097), MessageOfTextSize(608)};
    for (int i = 0; i < 150; ++i) messages.push_back(MessageOfTextSize(1000));
    ASSERT_EQ((65536 - 68 - 4121 - 620) % 1012, 7);
    UnusablePair none;
    {
        MsgComm sender(none, pipe);
        for (const FSGrabMsg& msg : messages) ASSERT_TRUE(sender.SendMsg(msg));
    }
    const int total = BytesInPipe(pipe.readFd);
    ASSERT_GT(total, 2 * 65536);
    MsgComm receiver(pipe, none, MsgComm::Reading::ReadAhead);
    EXPECT_FALSE(receiver.MessageBuffered()) << "nothing is read before it is asked for";
    for (std::size_t i = 0; i < messages.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(receiver.MessageBuffered() || BytesInPipe(pipe.readFd) > 0) << "a message no one would see";
        FSGrabMsg received;
        ASSERT_TRUE(receiver.GetMsg(received));
        EXPECT_TRUE(SameMessage(messages[i], received));
        if (i == 0) {
            EXPECT_EQ(BytesInPipe(pipe.readFd), total - 65536) << "one read of 64 KiB";
        }
        // A reader that ends its batch on this hint must not leave a message behind.
        if (receiver.PipeEmptiedByLastRead()) {
            ASSERT_EQ(BytesInPipe(pipe.readFd), 0) << "said emptied while more waited";
        }
    }
    EXPECT_TRUE(receiver.PipeEmptiedByLastRead()) << "the last read took less than 64 KiB";
    EXPECT_FALSE(receiver.MessageBuffered());
    EXPECT_EQ(BytesInPipe(pipe.readFd), 0);
    EXPECT_TRUE(pipe.valid);
#endif
}

// A closing newline in a chunk of its own that comes after its message makes
// the pipe readable with no message behind it.
TEST(MsgComm, ReadAheadTakesALateClosingNewlineWithoutWaitingForMore) {
    PipePair pipe;
    UnusablePair none;
    MsgComm receiver(pipe, none, MsgComm::Reading::ReadAhead);
    const std::string text = Encode(MessageOfTextSize(300));
    WriteChunk(pipe.writeFd, text.substr(0, text.size() - 1));
    FSGrabMsg received;
    ASSERT_TRUE(receiver.GetMsg(received));
    EXPECT_TRUE(SameMessage(MessageOfTextSize(300), received));
    EXPECT_FALSE(receiver.MessageBuffered());

    WriteChunk(pipe.writeFd, "\n");
    ASSERT_TRUE(receiver.TakeFromPipe());
    EXPECT_FALSE(receiver.MessageBuffered()) << "white space is no message";
    EXPECT_EQ(BytesInPipe(pipe.readFd), 0);

    WriteChunk(pipe.writeFd, Encode(FSGrabMsg()));
    ASSERT_TRUE(receiver.TakeFromPipe());
    EXPECT_TRUE(receiver.MessageBuffered());
    ASSERT_TRUE(receiver.GetMsg(received));
    EXPECT_TRUE(SameMessage(FSGrabMsg(), received));
    EXPECT_TRUE(receiver.CanReceive());
}

TEST(MsgComm, WhatIsNotAChunkEndsTheInputInEitherWayOfReading) {
    struct Case {
        const char* name;
        MsgComm::Reading reading;
        std::string after;  // behind a good message
        bool writerCloses;
        bool validAfter;
    };
    const std::string foreignTag(12, 'x');
    const Case cases[] = {
        {"chunk by chunk, a foreign tag", MsgComm::Reading::ChunkByChunk, foreignTag, false, true},
        {"read ahead, a foreign tag", MsgComm::Reading::ReadAhead, foreignTag, false, true},
        {"chunk by chunk, the end of the pipe", MsgComm::Reading::ChunkByChunk, "", true, false},
        {"read ahead, the end of the pipe", MsgComm::Reading::ReadAhead, "", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PipePair pipe;
        UnusablePair none;
        WriteChunk(pipe.writeFd, Encode(FSGrabMsg()));
        ASSERT_EQ(write(pipe.writeFd, c.after.data(), c.after.size()), static_cast<ssize_t>(c.after.size()));
        if (c.writerCloses) {
            close(pipe.writeFd);
            pipe.writeFd = -1;
        }
        MsgComm receiver(pipe, none, c.reading);
        FSGrabMsg received;
        ASSERT_TRUE(receiver.GetMsg(received));
        if (!receiver.MessageBuffered()) {
            EXPECT_FALSE(receiver.TakeFromPipe());
        }
        EXPECT_FALSE(receiver.GetMsg(received));
        EXPECT_FALSE(receiver.CanReceive());
        EXPECT_FALSE(receiver.MessageBuffered());
        EXPECT_FALSE(receiver.TakeFromPipe());
        EXPECT_EQ(pipe.valid, c.validAfter);
        pipe.valid = true;
    }
}

}  // namespace

namespace {

FSGrabMsg Numbered(int number) {
    KivFileEvent::PathDescriptor watch;
    watch.path = L"/w";
    return FSGrabMsg(KivFileEvent::FileCreated, watch, "/w/file" + std::to_string(number), "");
}

}  // namespace

// A reader that stops: sending never waits, what is kept stays within the
// bound, and past it a stretch of messages is lost. Once there is room, one
// loss message says so at the place of the loss, and what follows is whole.
TEST(MsgComm, KeptMessagesStayWithinTheBoundAndALossIsToldOnce) {
    PipePair pipe;
    ASSERT_TRUE(pipe.valid);
    UnusablePair none;
    MsgComm sender(none, pipe);
    const FSGrabMsg loss(KivFileEvent::EventsDropped, KivFileEvent::PathDescriptor(), "", "");
    constexpr std::size_t kBound = 16 * 1024;
    ASSERT_TRUE(sender.KeepUnsent(kBound, loss));

    // The pipe takes its fill (64 KiB), then the bound's worth waits here.
    int accepted = 0;
    bool refused = false;
    for (int i = 0; i < 3000; ++i) {
        if (i % 100 == 0) sender.BeginBatch();
        const bool kept = sender.SendMsg(Numbered(i));
        if (i % 100 == 99) sender.EndBatch();
        EXPECT_LE(sender.Unsent(), kBound);
        if (kept) {
            EXPECT_FALSE(refused) << "nothing is kept between the first loss and the loss message";
            ++accepted;
        }
        refused = refused || !kept;
    }
    ASSERT_TRUE(refused) << "the bound was never reached";
    EXPECT_GT(sender.Unsent(), kBound / 2);

    // The reader comes back: what was kept, the loss message, and then
    // whatever is sent later, in order, one chunk each.
    std::string bytes;
    for (int turn = 0; turn < 1000 && sender.Unsent() > 0; ++turn) {
        bytes += Drain(pipe.readFd);
        EXPECT_TRUE(sender.WriteUnsent());
    }
    bytes += Drain(pipe.readFd);
    for (int i = 5000; i < 5010; ++i) EXPECT_TRUE(sender.SendMsg(Numbered(i)));
    bytes += Drain(pipe.readFd);

    std::vector<std::string> expected;
    for (int i = 0; i < accepted; ++i) expected.push_back(Encode(Numbered(i)));
    expected.push_back(Encode(loss));
    for (int i = 5000; i < 5010; ++i) expected.push_back(Encode(Numbered(i)));
    EXPECT_EQ(Chunks(bytes), expected);
    EXPECT_EQ(sender.Unsent(), 0u);
}

// A reader gone for good ends the kept messages with the pair.
TEST(MsgComm, KeptMessagesGoWithAReaderThatHasGone) {
    IgnoredSigpipe ignored;
    PipePair pipe;
    ASSERT_TRUE(pipe.valid);
    UnusablePair none;
    MsgComm sender(none, pipe);
    ASSERT_TRUE(sender.KeepUnsent(1 << 20, FSGrabMsg()));
    for (int i = 0; i < 1000; ++i) sender.SendMsg(Numbered(i));
    ASSERT_GT(sender.Unsent(), 0u);
    close(pipe.readFd);
    pipe.readFd = -1;
    EXPECT_FALSE(sender.WriteUnsent());
    EXPECT_FALSE(pipe.valid);
    EXPECT_EQ(sender.Unsent(), 0u);
    EXPECT_FALSE(sender.SendMsg(Numbered(0)));
}
