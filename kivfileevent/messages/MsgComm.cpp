#include "MsgComm.h"

#include <new>

#include <poll.h>

#include "MessageArchive.h"

namespace {

using InputStream = boost::iostreams::stream<ProcessPipe::PipeSource>;
using OutputStream = boost::iostreams::stream<ProcessPipe::PipeSink>;

// Opens a stream on `device` in memory that may be missing: null instead of an exception.
template <class Stream, class Device>
Stream* OpenStream(const Device& device) {
    Stream* stream = new (std::nothrow) Stream();
    if (stream == nullptr) return nullptr;
    try {
        stream->open(device);
    } catch (...) {
        delete stream;
        return nullptr;
    }
    return stream;
}

// Takes the newline that closes a message when it is the next byte and can be
// had without waiting. A text one byte longer than a multiple of the stream
// buffer leaves its newline in a chunk of its own. Left in the pipe, it keeps
// the descriptor readable, and the next GetMsg would take it and then block
// until the peer's next message, deaf to everything else meanwhile. Waiting
// for it here is no better: a peer that cuts its chunks otherwise may never
// send it.
void TakeClosingNewline(InputStream& stream) {
    std::streambuf& buffer = *stream.rdbuf();
    if (buffer.in_avail() > 0) {
        if (buffer.sgetc() == '\n') buffer.sbumpc();
        return;
    }
    ProcessPipe::PipeSource& source = *stream;
    if (!source.pair.valid) return;
    pollfd ready = {source.pair.readFd, POLLIN, 0};
    if (poll(&ready, 1, 0) != 1 || (ready.revents & POLLIN) == 0) return;
    // One byte straight from the device, so that a following message is not
    // pulled out of the pipe into our buffer where no readiness wait sees it.
    char next = 0;
    if (source.read(&next, 1) != 1 || next == '\n') return;
    // Not a newline: give it back. The last fill of the buffer delivered the
    // message's final byte, so there is room to put one back.
    buffer.sputbackc(next);
}

}  // namespace

MsgComm::MsgComm(ProcessPipe::PipePair& readPair, ProcessPipe::PipePair& writePair) {
    if (readPair.valid) inStream.reset(OpenStream<InputStream>(ProcessPipe::PipeSource(readPair)));
    if (writePair.valid) outStream.reset(OpenStream<OutputStream>(ProcessPipe::PipeSink(writePair)));
}

bool MsgComm::SendMsg(const FSGrabMsg& msg) {
    if (!outStream || outStream->fail()) return false;
    try {
        if (!KivFileEvent::WriteMessageText(*outStream, msg)) return false;
        // The closing flush swallows a failed chunk write; only the pair shows it.
        return (*outStream)->pair.valid;
    } catch (...) {
        return false;
    }
}

bool MsgComm::GetMsg(FSGrabMsg& msg) {
    if (!inStream || inStream->fail()) return false;
    bool received = false;
    try {
        received = KivFileEvent::ReadMessageText(*inStream, msg);
        if (received) TakeClosingNewline(*inStream);
    } catch (...) {
    }
    return received;
}
