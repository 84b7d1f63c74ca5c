#pragma once

#include <boost/iostreams/stream.hpp>
#include <boost/shared_ptr.hpp>

#include "FSGrabMsg.h"
#include "ProcessPipeCommunication.h"

// The message channel: one text archive per message, carried in chunks over a
// read pair and a write pair. The pairs are not owned and must outlive it.
class MsgComm {
public:
    // Builds a stream only on a pair whose `valid` is set; touches no descriptor.
    MsgComm(ProcessPipe::PipePair& readPair, ProcessPipe::PipePair& writePair);

    // Writes one message and flushes it as one chunk (more when over 4096 bytes).
    // False when the output stream is absent or failed, or the chunk write failed.
    bool SendMsg(const FSGrabMsg& msg);
    // Reads one whole message; blocks until its bytes arrive. On false `msg`
    // holds a mixture and must not be used.
    bool GetMsg(FSGrabMsg& msg);

    // Declared in this order so that destruction releases the output stream first.
    boost::shared_ptr<boost::iostreams::stream<ProcessPipe::PipeSource>> inStream;
    boost::shared_ptr<boost::iostreams::stream<ProcessPipe::PipeSink>> outStream;
};
