#pragma once

#include <cstddef>
#include <deque>
#include <vector>

// Messages framed for a pipe that its reader has not taken yet, in the order
// they came, up to a bound in bytes. A message that does not fit is dropped,
// and so is every later one until the reader has taken all that was kept;
// then the loss bytes (a message that tells of the loss) are queued, before
// anything later. So a reader that lags far behind loses a stretch of messages and is
// told so at the place of the loss, and what comes after is whole. A loss
// that comes while the message of the last one still waits here is told by
// that message: what was queued after it goes too, as the reader will read
// the message only after all of it happened.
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

    // A loss elsewhere, before anything queued from now on: told by the same
    // loss bytes as a drop here, and once with it.
    void NoteLoss();

    std::size_t Bytes() const { return bytes_; }
    bool Losing() const { return losing_; }

private:
    void Append(const char* bytes, std::size_t n);
    void ResumeIfRoom();
    // Begins a loss, or folds it into the loss message still queued.
    void Lose();

    std::size_t bound_;
    std::vector<char> loss_;
    std::deque<std::vector<char>> blocks_;
    std::size_t head_ = 0;  // bytes of the first block already written
    std::size_t bytes_ = 0;
    bool losing_ = false;
    unsigned long long appended_ = 0;  // bytes queued ever
    unsigned long long written_ = 0;   // bytes written ever
    unsigned long long lossEnd_ = 0;   // appended_ just after the last loss message
};
