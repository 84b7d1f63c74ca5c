#pragma once

#include <cstddef>
#include <memory>

#include <boost/iostreams/stream.hpp>
#include <boost/shared_ptr.hpp>

#include "FSGrabMsg.h"
#include "ProcessPipeCommunication.h"

// The message channel: one text archive per message, carried in chunks over a
// read pair and a write pair. The pairs are not owned and must outlive it.
class MsgComm {
public:
    // Builds a side only on a pair whose `valid` is set; touches no descriptor.
    MsgComm(ProcessPipe::PipePair& readPair, ProcessPipe::PipePair& writePair);
    ~MsgComm();

    MsgComm(const MsgComm&) = delete;
    MsgComm& operator=(const MsgComm&) = delete;

    // Writes one message as one chunk (more when its text is over 4096 bytes),
    // in one write. False when the write pair is absent or no longer valid, or
    // the write failed. Inside a batch it only gathers the message: true once
    // it is gathered, and EndBatch tells whether it went out.
    bool SendMsg(const FSGrabMsg& msg);
    // Reads one whole message; blocks until its bytes arrive. On false `msg`
    // holds a mixture and must not be used.
    bool GetMsg(FSGrabMsg& msg);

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

    boost::shared_ptr<boost::iostreams::stream<ProcessPipe::PipeSource>> inStream;

private:
    struct Output;
    void SendGathered();

    std::unique_ptr<Output> output_;
};
