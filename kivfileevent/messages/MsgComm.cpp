#include "MsgComm.h"

#include <new>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>

#include <boost/iostreams/stream.hpp>

#include "FSGrabMsg.h"
#include "MessageArchive.h"
#include "MessageBacklog.h"
#include "ProcessPipeCommunication.h"

namespace {

// A batch sends what it has once it holds this much: the room of a pipe with
// the kernel's default size, so that a writer that waits for room waits once.
const std::size_t kBatchBytes = 64 * 1024;
// Room for message text kept between messages; one long message does not
// hold more for the life of the channel.
const std::size_t kKeptTextRoom = 64 * 1024;

const int kEnd = std::char_traits<char>::eof();

// White space of the classic locale, as the reader skips it before a number.
bool IsWhiteSpace(int c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

}  // namespace

struct MsgComm::Input {
    Input(ProcessPipe::PipePair& pair_, Reading reading) : pair(pair_) {
        if (reading == Reading::ReadAhead) ahead.reset(new ProcessPipe::ReadAhead());
        stream.open(ProcessPipe::PipeSource(pair, ahead.get()));
    }

    // Takes the newline that closes a message when it is the next byte and
    // can be had without waiting. A text one byte longer than a multiple of
    // the stream buffer leaves its newline in a chunk of its own. Left in the
    // pipe, it keeps the descriptor readable, and the next GetMsg would take
    // it and then block until the peer's next message, deaf to everything
    // else meanwhile. Waiting for it here is no better: a peer that cuts its
    // chunks otherwise may never send it.
    void TakeClosingNewline() {
        std::streambuf& buffer = *stream.rdbuf();
        if (buffer.in_avail() == 0 && !stream->Ready()) {
            if (!pair.valid) return;
            pollfd ready = {pair.readFd, POLLIN, 0};
            if (poll(&ready, 1, 0) != 1 || (ready.revents & POLLIN) == 0) return;
            if (!ahead) {
                // One byte straight from the device, so that a following
                // message is not pulled out of the pipe into our buffer where
                // no poll sees it.
                char next = 0;
                if (stream->read(&next, 1) != 1 || next == '\n') return;
                // Not a newline: give it back. The last fill of the buffer
                // delivered the message's final byte, so there is room.
                buffer.sputbackc(next);
                return;
            }
        }
        if (buffer.sgetc() == '\n') buffer.sbumpc();
    }

    ProcessPipe::PipePair& pair;
    std::unique_ptr<ProcessPipe::ReadAhead> ahead;
    boost::iostreams::stream<ProcessPipe::PipeSource> stream;
};

struct MsgComm::Output {
    explicit Output(ProcessPipe::PipePair& pair) : chunks(pair) {}

    ProcessPipe::ChunkWriter chunks;
    std::string text;  // kept, so that encoding a message allocates nothing
    bool inBatch = false;
    // Where each gathered message ends among the pending bytes.
    std::vector<std::size_t> messageEnds;
    std::size_t batchSent = 0;
    // Set by KeepUnsent; then every message goes through it instead.
    std::unique_ptr<MessageBacklog> backlog;
    std::vector<char> framed;  // kept, so that framing a message allocates nothing
};

MsgComm::MsgComm(ProcessPipe::PipePair& readPair, ProcessPipe::PipePair& writePair, Reading reading) {
    // Memory that may be missing leaves a side out instead of throwing.
    if (readPair.valid) {
        try {
            input_.reset(new Input(readPair, reading));
        } catch (const std::bad_alloc&) {
        }
    }
    if (writePair.valid) output_.reset(new (std::nothrow) Output(writePair));
}

MsgComm::~MsgComm() = default;

bool MsgComm::SendMsg(const FSGrabMsg& msg) {
    if (!output_ || !output_->chunks.pair.valid) return false;
    Output& out = *output_;
    if (out.backlog) return Keep(msg);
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

bool MsgComm::Keep(const FSGrabMsg& msg) {
    Output& out = *output_;
    bool kept = false;
    try {
        out.text.clear();
        KivFileEvent::AppendMessageText(out.text, msg);
        out.framed.clear();
        ProcessPipe::AppendChunks(out.framed, out.text.data(), out.text.size());
        kept = out.backlog->Add(out.framed.data(), out.framed.size());
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (out.text.capacity() > kKeptTextRoom) std::string().swap(out.text);
    if (out.framed.capacity() > kKeptTextRoom) std::vector<char>().swap(out.framed);
    if (kept && out.inBatch) ++out.batchSent;
    if (!out.inBatch) WriteUnsent();
    return kept;
}

void MsgComm::BeginBatch() {
    if (!output_ || output_->inBatch) return;
    output_->inBatch = true;
    output_->batchSent = 0;
}

std::size_t MsgComm::EndBatch() {
    if (!output_ || !output_->inBatch) return 0;
    if (output_->backlog) {
        WriteUnsent();
        output_->inBatch = false;
        return output_->batchSent;
    }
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

bool MsgComm::KeepUnsent(std::size_t boundBytes, const FSGrabMsg& lossMessage) {
    if (!output_ || !output_->chunks.pair.valid) return false;
    Output& out = *output_;
    const int fd = out.chunks.pair.writeFd;
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
    try {
        std::string text;
        KivFileEvent::AppendMessageText(text, lossMessage);
        std::vector<char> loss;
        ProcessPipe::AppendChunks(loss, text.data(), text.size());
        out.backlog.reset(new MessageBacklog(boundBytes, std::move(loss)));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void MsgComm::NoteLoss() {
    if (output_ && output_->backlog) output_->backlog->NoteLoss();
}

std::size_t MsgComm::Unsent() const {
    return output_ && output_->backlog ? output_->backlog->Bytes() : 0;
}

bool MsgComm::WriteUnsent() {
    if (!output_ || !output_->backlog || !output_->chunks.pair.valid) return false;
    if (output_->backlog->WriteTo(output_->chunks.pair.writeFd)) return true;
    output_->chunks.pair.valid = false;
    return false;
}

bool MsgComm::GetMsg(FSGrabMsg& msg) {
    if (!input_ || input_->stream.fail()) return false;
    bool received = false;
    try {
        received = KivFileEvent::ReadMessageText(input_->stream, msg);
        if (received) input_->TakeClosingNewline();
    } catch (const std::bad_alloc&) {
        // A message whose strings the memory left cannot hold is refused like
        // a malformed one. Nothing else throws here (the stream turns its
        // device's failures into its state), so no other error is swallowed.
    }
    return received;
}

bool MsgComm::MessageBuffered() {
    if (!CanReceive()) return false;
    std::streambuf& buffer = *input_->stream.rdbuf();
    for (;;) {
        while (buffer.in_avail() > 0) {
            if (!IsWhiteSpace(buffer.sgetc())) return true;
            buffer.sbumpc();
        }
        if (!input_->stream->Ready()) return false;
        // What was read ahead and is no payload (an empty chunk, a foreign
        // tag) is for GetMsg to refuse.
        if (buffer.sgetc() == kEnd) return true;
    }
}

bool MsgComm::TakeFromPipe() {
    if (!CanReceive()) return false;
    if (input_->stream.rdbuf()->sgetc() != kEnd) return true;
    input_->stream.setstate(std::ios_base::failbit);
    return false;
}

bool MsgComm::PipeEmptiedByLastRead() const {
    return input_ && input_->ahead && input_->ahead->LastReadEmptiedPipe();
}

bool MsgComm::CanReceive() const {
    return input_ && input_->stream.good();
}
