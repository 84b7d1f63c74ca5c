#include "MsgComm.h"

#include <new>
#include <string>
#include <vector>

#include <poll.h>

#include "MessageArchive.h"

namespace {

using InputStream = boost::iostreams::stream<ProcessPipe::PipeSource>;

// A batch sends what it has once it holds this much: the room of a pipe with
// the kernel's default size, so that a writer that waits for room waits once.
const std::size_t kBatchBytes = 64 * 1024;
// Room for message text kept between messages; one long message does not
// hold more for the life of the channel.
const std::size_t kKeptTextRoom = 64 * 1024;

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

struct MsgComm::Output {
    explicit Output(ProcessPipe::PipePair& pair) : chunks(pair) {}

    ProcessPipe::ChunkWriter chunks;
    std::string text;  // kept, so that encoding a message allocates nothing
    bool inBatch = false;
    // Where each gathered message ends among the pending bytes.
    std::vector<std::size_t> messageEnds;
    std::size_t batchSent = 0;
};

MsgComm::MsgComm(ProcessPipe::PipePair& readPair, ProcessPipe::PipePair& writePair) {
    if (readPair.valid) inStream.reset(OpenStream<InputStream>(ProcessPipe::PipeSource(readPair)));
    if (writePair.valid) output_.reset(new (std::nothrow) Output(writePair));
}

MsgComm::~MsgComm() = default;

bool MsgComm::SendMsg(const FSGrabMsg& msg) {
    if (!output_ || !output_->chunks.pair.valid) return false;
    Output& out = *output_;
    try {
        out.text.clear();
        KivFileEvent::AppendMessageText(out.text, msg);
        // Room for its end first: once added, a message must be counted.
        if (out.inBatch) out.messageEnds.reserve(out.messageEnds.size() + 1);
        out.chunks.Add(out.text.data(), out.text.size());
    } catch (const std::bad_alloc&) {
        return false;  // nothing of the message was gathered
    }
    if (out.text.capacity() > kKeptTextRoom) std::string().swap(out.text);
    if (!out.inBatch) {
        const std::size_t pending = out.chunks.Pending();
        return out.chunks.Flush() == pending;
    }
    out.messageEnds.push_back(out.chunks.Pending());
    if (out.chunks.Pending() >= kBatchBytes) SendGathered();
    return true;
}

void MsgComm::BeginBatch() {
    if (!output_ || output_->inBatch) return;
    output_->inBatch = true;
    output_->batchSent = 0;
}

std::size_t MsgComm::EndBatch() {
    if (!output_ || !output_->inBatch) return 0;
    SendGathered();
    output_->inBatch = false;
    return output_->batchSent;
}

void MsgComm::SendGathered() {
    Output& out = *output_;
    const std::size_t written = out.chunks.Flush();
    for (std::size_t end : out.messageEnds) {
        if (end <= written) ++out.batchSent;
    }
    out.messageEnds.clear();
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
