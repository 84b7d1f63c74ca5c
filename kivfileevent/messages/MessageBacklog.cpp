#include "MessageBacklog.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/uio.h>
#include <utility>

namespace {

// Large enough that a burst costs few allocations, small enough that an
// idle reader's one block is little memory.
constexpr std::size_t kBlockBytes = 64 * 1024;
constexpr int kWriteParts = 64;

}  // namespace

MessageBacklog::MessageBacklog(std::size_t boundBytes, std::vector<char> lossBytes)
    : bound_(std::max(boundBytes, 2 * lossBytes.size())), loss_(std::move(lossBytes)) {}

void MessageBacklog::Append(const char* bytes, std::size_t n) {
    if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < n) {
        blocks_.emplace_back();
        blocks_.back().reserve(std::max(kBlockBytes, n));
    }
    std::vector<char>& last = blocks_.back();
    last.insert(last.end(), bytes, bytes + n);
    bytes_ += n;
    appended_ += n;
}

void MessageBacklog::Lose() {
    if (lossEnd_ <= written_) {
        losing_ = true;
        return;
    }
    // Back to just after the loss message, which stands for this loss too.
    std::size_t extra = static_cast<std::size_t>(appended_ - lossEnd_);
    appended_ = lossEnd_;
    bytes_ -= extra;
    while (extra > 0) {
        std::vector<char>& last = blocks_.back();
        const std::size_t cut = std::min(extra, last.size() - (blocks_.size() == 1 ? head_ : 0));
        last.resize(last.size() - cut);
        extra -= cut;
        if (extra > 0) blocks_.pop_back();
    }
}

void MessageBacklog::NoteLoss() {
    Lose();
}

void MessageBacklog::ResumeIfRoom() {
    // Only once the reader has taken all that came before: a reader that
    // lags behind the bound is told once per stretch, not per message.
    if (losing_ && bytes_ == 0) {
        Append(loss_.data(), loss_.size());
        lossEnd_ = appended_;
        losing_ = false;
    }
}

bool MessageBacklog::Add(const char* bytes, std::size_t n) {
    ResumeIfRoom();
    if (losing_) return false;
    if (bytes_ + n > bound_) {
        // Dropped either way; told by the loss to come, or by the one queued.
        Lose();
        if (losing_ || bytes_ + n > bound_) return false;
    }
    Append(bytes, n);
    return true;
}

bool MessageBacklog::WriteTo(int fd) {
    while (bytes_ > 0) {
        iovec parts[kWriteParts];
        int count = 0;
        for (auto block = blocks_.begin(); block != blocks_.end() && count < kWriteParts; ++block, ++count) {
            const std::size_t skip = count == 0 ? head_ : 0;
            parts[count].iov_base = block->data() + skip;
            parts[count].iov_len = block->size() - skip;
        }
        const ssize_t written = writev(fd, parts, count);
        if (written < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            const int error = errno;
            blocks_.clear();
            head_ = bytes_ = 0;
            losing_ = false;
            written_ = appended_ = lossEnd_ = 0;
            errno = error;
            return false;
        }
        std::size_t left = static_cast<std::size_t>(written);
        bytes_ -= left;
        written_ += left;
        while (left > 0) {
            const std::size_t inFirst = blocks_.front().size() - head_;
            if (left < inFirst) {
                head_ += left;
                break;
            }
            left -= inFirst;
            head_ = 0;
            // The last block stays, emptied, for the next message.
            if (blocks_.size() == 1) {
                blocks_.front().clear();
            } else {
                blocks_.pop_front();
            }
        }
    }
    ResumeIfRoom();
    return true;
}
