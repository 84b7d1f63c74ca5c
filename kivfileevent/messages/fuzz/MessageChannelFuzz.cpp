// Arbitrary bytes on a real pipe, read by the channel message after message
// until its input stream fails. The first input byte chooses how the rest
// reaches the pipe: as raw pipe bytes, or as chunk payload cut into chunks of
// one size, optionally behind a valid archive header so that the fields are
// reached more often; and whether the channel reads chunk by chunk or ahead,
// asking what it holds before each message as a polling client does.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "FSGrabMsg.h"
#include "MsgComm.h"
#include "ProcessPipeCommunication.h"

namespace {

const uint32_t kTag = 0xF6B4065D;

std::string Framed(const std::string& payload, std::size_t chunkSize) {
    std::string bytes;
    for (std::size_t at = 0; at < payload.size(); at += chunkSize) {
        const std::string piece = payload.substr(at, chunkSize);
        const int64_t length = static_cast<int64_t>(piece.size());
        char header[12];
        std::memcpy(header, &kTag, 4);
        std::memcpy(header + 4, &length, 8);
        bytes.append(header, sizeof(header));
        bytes += piece;
    }
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const uint8_t mode = data[0];
    std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string pipeBytes;
    if (mode & 1) {
        pipeBytes = input;
    } else {
        if (mode & 2) input.insert(0, "22 serialization::archive 9 ");
        pipeBytes = Framed(input, std::size_t{1} << ((mode >> 2) % 13));
    }

    ProcessPipe::PipePair pipe;
    if (!pipe.valid) return 0;
    // All of it must fit into the pipe before the write end closes, so that
    // the reader meets end of data instead of waiting.
    const int capacity = fcntl(pipe.writeFd, F_GETPIPE_SZ);
    if (capacity > 0 && pipeBytes.size() > static_cast<std::size_t>(capacity)) pipeBytes.resize(capacity);
    fcntl(pipe.writeFd, F_SETFL, fcntl(pipe.writeFd, F_GETFL) | O_NONBLOCK);
    if (!pipeBytes.empty() && write(pipe.writeFd, pipeBytes.data(), pipeBytes.size()) < 0) return 0;
    close(pipe.writeFd);
    pipe.writeFd = -1;

    ProcessPipe::PipePair none(-1, -1);
    none.valid = false;
    const bool readAhead = (mode & 0x80) != 0;
    MsgComm channel(pipe, none, readAhead ? MsgComm::Reading::ReadAhead : MsgComm::Reading::ChunkByChunk);
    // Every round consumes at least one byte or fails the stream for good.
    for (std::size_t round = 0; round <= pipeBytes.size() + 1; ++round) {
        if (readAhead && !channel.MessageBuffered()) {
            if (!channel.TakeFromPipe()) break;
            continue;
        }
        FSGrabMsg msg;
        channel.GetMsg(msg);
        if (!channel.CanReceive()) break;
    }
    return 0;
}
