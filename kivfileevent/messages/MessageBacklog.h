#pragma once

#include <cstddef>
#include <deque>
#include <vector>

// Messages framed for a pipe that its reader has not taken yet, in the order
// they came, up to a bound in bytes. A message that does not fit is dropped,
// and so is every later one until half the bound is free again; then the
// loss bytes (a message that tells of the loss) are queued, before anything
// later. So a reader that lags far behind loses a stretch of messages and is
// told so at the place of the loss, and what comes after is whole.
//
// The bytes live in blocks that are let go as the pipe takes them.
class MessageBacklog {
public:
    MessageBacklog(std::size_t boundBytes, std::vector<char> lossBytes);

    // Queues `n` framed bytes. False when they were dropped.
    bool Add(const char* bytes, std::size_t n);
    // Writes what the pipe takes now; `fd` is non-blocking. False when it
    // failed for good (errno set, the reader gone): nothing is kept then.
    bool WriteTo(int fd);

    std::size_t Bytes() const { return bytes_; }
    bool Losing() const { return losing_; }

private:
    void Append(const char* bytes, std::size_t n);
    void ResumeIfRoom();

    std::size_t bound_;
    std::vector<char> loss_;
    std::deque<std::vector<char>> blocks_;
    std::size_t head_ = 0;  // bytes of the first block already written
    std::size_t bytes_ = 0;
    bool losing_ = false;
};
