#pragma once

#include <cstddef>
#include <memory>

class FSGrabMsg;

namespace ProcessPipe {
class PipePair;
}

// The message channel: one text archive per message, carried in chunks over a
// read pair and a write pair. The pairs are not owned and must outlive it.
class MsgComm {
public:
    enum class Reading {
        // Takes from the pipe no byte beyond the message being read: a later
        // message stays in the pipe, where a poll sees it.
        ChunkByChunk,
        // Reads the pipe in large reads, several messages at a time. A reader
        // that polls asks MessageBuffered() first, as no poll sees those.
        ReadAhead,
    };

    // Builds a side only on a pair whose `valid` is set; touches no descriptor.
    MsgComm(ProcessPipe::PipePair& readPair, ProcessPipe::PipePair& writePair, Reading reading = Reading::ChunkByChunk);
    ~MsgComm();

    MsgComm(const MsgComm&) = delete;
    MsgComm& operator=(const MsgComm&) = delete;

    // Writes one message as one chunk (more when its text is over 4096 bytes),
    // in one write. False when the write pair is absent or no longer valid, or
    // the write failed. Inside a batch it only gathers the message: true once
    // it is gathered, and EndBatch tells whether it went out.
    bool SendMsg(const FSGrabMsg& msg);
    // Reads one whole message; blocks until its bytes arrive. On false `msg`
    // holds a mixture and must not be used. The newline that closes the text
    // is taken too when it is already buffered or the pipe has it now; it is
    // never waited for.
    bool GetMsg(FSGrabMsg& msg);

    // True when bytes that are not white space wait in the channel's buffer:
    // a message has begun, or something that GetMsg will refuse. Skips the
    // white space between messages; never reads the pipe.
    bool MessageBuffered();
    // For when the read pair is readable and nothing is buffered: one read's
    // worth from the pipe into the buffer (it blocks while the pipe is empty).
    // What came may be only the late closing newline of the last message, so
    // ask MessageBuffered() next. False when the pipe ended or what came is
    // not a chunk; the input then fails for good.
    bool TakeFromPipe();
    // ReadAhead only: the last read of the pipe took all it held then. With
    // nothing buffered, a poll made a moment later would most likely find it
    // empty too; a reader ending a batch may skip that poll, as its next
    // wait sees what came since.
    bool PipeEmptiedByLastRead() const;
    // False once no message can come in again: no read side, or its stream
    // failed (the pipe ended, or a message could not be read). A refused
    // archive header leaves it true.
    bool CanReceive() const;

    // Messages sent from BeginBatch to EndBatch leave together, in as few
    // writes as the pipe allows; their chunks are the same as when sent one by
    // one. A batch that grows past the pipe's usual room (64 KiB) sends what
    // it has so far and goes on gathering. Batches do not nest: a BeginBatch
    // inside a batch changes nothing.
    void BeginBatch();
    // Sends what the batch gathered and ends it. Returns how many of the
    // batch's messages went out whole; a message whose bytes did not all go
    // out counts as failed, and so does every later one, as the pair is then
    // no longer valid. Outside a batch: 0.
    std::size_t EndBatch();

    // From here on sending never waits for the pipe: each message goes out
    // as far as the pipe takes it now, and the rest is kept, in order, up to
    // `boundBytes` of framed bytes (see MessageBacklog). A message past the
    // bound is dropped (SendMsg false), and `lossMessage` follows once the
    // pipe has taken all that was kept. Makes the write descriptor non-blocking; false
    // when that fails or there is no write side.
    bool KeepUnsent(std::size_t boundBytes, const FSGrabMsg& lossMessage);
    // Messages lost before the ones sent from now on (KeepUnsent only): the
    // loss message goes out once there is room, as for a drop here, and one
    // message tells of both.
    void NoteLoss();
    // Bytes kept that the pipe has not taken yet; 0 unless KeepUnsent.
    std::size_t Unsent() const;
    // For when the write descriptor is writable: writes what the pipe takes.
    // False once the pipe has failed for good (the pair is then invalid).
    bool WriteUnsent();

private:
    struct Input;
    struct Output;
    void SendGathered();
    bool Keep(const FSGrabMsg& msg);

    // Declared in this order so that destruction releases the output side first.
    std::unique_ptr<Input> input_;
    std::unique_ptr<Output> output_;
};
