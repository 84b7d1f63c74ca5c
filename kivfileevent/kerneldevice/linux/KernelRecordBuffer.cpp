/*
 * Builds records in one byte vector and hands them out from its front. An append writes a header,
 * then tagged arguments, then a closing marker; only that last step stores the end offset, so a
 * record counts as present once it is finished. Take and TakeBack work from those offsets, one at
 * the front and the other at the back, and never parse the bytes. Path lengths are checked before
 * the first byte is written, because a record begun has no way to be abandoned.
 */
#include "KernelRecordBuffer.h"

#include <cstring>

namespace KivFileEvent {

namespace {

// Compacting only once the consumed front outweighs what is left keeps Take
// linear overall.
bool WorthCompacting(size_t takenBytes, size_t totalBytes) {
    // With 70000 of 130000 bytes taken, the 60000 left are moved: fewer than were consumed since
    // the last move.
    return takenBytes > 65536 && takenBytes * 2 > totalBytes;
}

}  // namespace

void KernelRecordBuffer::BeginRecord(int32_t type, int32_t pid) {
    char header[8];
    std::memcpy(header, &type, 4);
    std::memcpy(header + 4, &pid, 4);
    bytes_.insert(bytes_.end(), header, header + 8);
}

void KernelRecordBuffer::AppendArgument(uint16_t type, const void* payload, uint16_t length) {
    char header[4];
    std::memcpy(header, &type, 2);
    std::memcpy(header + 2, &length, 2);
    bytes_.insert(bytes_.end(), header, header + 4);
    const char* begin = static_cast<const char*>(payload);
    bytes_.insert(bytes_.end(), begin, begin + length);
}

// Callers must have checked the path against kMaxRecordPathBytes: 65534 bytes plus the zero is
// 65535, the most the cast keeps.
void KernelRecordBuffer::AppendFileArguments(const std::string& path, const RecordFileInfo& info) {
    // The path's length counts its terminating zero, which c_str() supplies.
    AppendArgument(FSE_ARG_STRING, path.c_str(), static_cast<uint16_t>(path.size() + 1));
    AppendArgument(FSE_ARG_DEV, &info.dev, sizeof info.dev);
    AppendArgument(FSE_ARG_INO, &info.ino, sizeof info.ino);
    AppendArgument(FSE_ARG_MODE, &info.mode, sizeof info.mode);
    AppendArgument(FSE_ARG_UID, &info.uid, sizeof info.uid);
    AppendArgument(FSE_ARG_GID, &info.gid, sizeof info.gid);
}

void KernelRecordBuffer::EndRecord(bool dropped) {
    char marker[2];
    std::memcpy(marker, &FSE_ARG_DONE, 2);
    bytes_.insert(bytes_.end(), marker, marker + 2);
    recordEnds_.push_back(bytes_.size());
    lastWasDropped_ = dropped;
    ++written_;
}

// For the path "/a" the record takes 77 bytes: 8 of header, 7 for the path, 48 for the file's
// arguments, 12 for the timestamp and 2 for the marker.
bool KernelRecordBuffer::AppendChange(int32_t type, int32_t pid, const std::string& path, const RecordFileInfo& info,
                                      int64_t timestamp) {
    if (path.size() > kMaxRecordPathBytes) return false;
    BeginRecord(type, pid);
    AppendFileArguments(path, info);
    AppendArgument(FSE_ARG_INT64, &timestamp, sizeof timestamp);
    EndRecord(false);
    return true;
}

bool KernelRecordBuffer::AppendRename(int32_t pid, const std::string& source, const std::string& destination,
                                      const RecordFileInfo& info, int64_t timestamp) {
    if (source.size() > kMaxRecordPathBytes || destination.size() > kMaxRecordPathBytes) return false;
    BeginRecord(FSE_RENAME, pid);
    AppendFileArguments(source, info);
    AppendFileArguments(destination, info);
    AppendArgument(FSE_ARG_INT64, &timestamp, sizeof timestamp);
    EndRecord(false);
    return true;
}

void KernelRecordBuffer::AppendEventsDropped() {
    // Once the buffer is drained the earlier marker has reached the reader, so a new loss needs a
    // record of its own.
    if (lastWasDropped_ && !Empty()) return;
    BeginRecord(FSE_EVENTS_DROPPED, 0);
    EndRecord(true);
}

void KernelRecordBuffer::TakeBack(uint64_t mark) {
    // Records already handed out stay counted, even when the mark lies before them.
    while (written_ > mark && recordEnds_.size() > taken_) {
        recordEnds_.pop_back();
        bytes_.resize(recordEnds_.empty() ? 0 : recordEnds_.back());
        --written_;
    }
    lastWasDropped_ = false;
}

bool KernelRecordBuffer::AppendUnheard(const std::string& path, int32_t error) {
    if (path.size() > kMaxRecordPathBytes) return false;
    BeginRecord(FSE_UNHEARD_DIRECTORY, 0);
    AppendArgument(FSE_ARG_STRING, path.c_str(), static_cast<uint16_t>(path.size() + 1));
    AppendArgument(FSE_ARG_INT32, &error, sizeof error);
    EndRecord(false);
    return true;
}

size_t KernelRecordBuffer::Take(char* out, size_t size, bool& tooSmall) {
    tooSmall = false;
    if (Empty()) return 0;
    size_t end = taken_;
    while (end < recordEnds_.size() && recordEnds_[end] - takenBytes_ <= size) ++end;
    if (end == taken_) {
        tooSmall = true;
        return 0;
    }
    // With ends at 100, 250 and 400, nothing taken and room for 300, two records go out, 250
    // bytes.
    size_t count = recordEnds_[end - 1] - takenBytes_;
    std::memcpy(out, bytes_.data() + takenBytes_, count);
    taken_ = end;
    takenBytes_ += count;
    if (Empty()) {
        bytes_.clear();
        recordEnds_.clear();
        taken_ = 0;
        takenBytes_ = 0;
    } else if (WorthCompacting(takenBytes_, bytes_.size())) {
        bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(takenBytes_));
        recordEnds_.erase(recordEnds_.begin(), recordEnds_.begin() + static_cast<std::ptrdiff_t>(taken_));
        // Offsets count from the start of bytes_, so they shift with the erased front: after 70000
        // bytes go, an end at 70100 becomes 100.
        for (size_t& recordEnd : recordEnds_) recordEnd -= takenBytes_;
        taken_ = 0;
        takenBytes_ = 0;
    }
    return count;
}

}  // namespace KivFileEvent
