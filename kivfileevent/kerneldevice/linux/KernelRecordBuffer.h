#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "KernelRecordFormat.h"

// Encodes changes in the kernel record format that the grabber's decoder walks
// (laid out in KernelRecordFormat.h).
namespace KivFileEvent {

// What a path argument is followed by. Widths are Linux's own: dev and ino
// 8 bytes, mode, uid and gid 4 bytes. The Linux backend looks nothing up per
// event: dev is the filesystem's, mode only the type the event gives
// (S_IFDIR or S_IFREG), ino 0 and uid and gid all ones.
struct RecordFileInfo {
    uint64_t dev = 0;
    uint64_t ino = 0;
    uint32_t mode = 0;
    uint32_t uid = 0xFFFFFFFFu;
    uint32_t gid = 0xFFFFFFFFu;
};

// The longest path a record can carry: its argument length, which counts the
// terminating zero, is 16 bits wide.
constexpr size_t kMaxRecordPathBytes = 0xFFFF - 1;

// Whole records, back to back, with the end offset of each so that readers can
// hand them out without splitting one. Records are taken from the front.
// Not for two threads at once: the device clone keeps it under its lock, which
// both its owner's thread and its mount watcher take.
class KernelRecordBuffer {
public:
    // One record of a single path. False, with nothing written, when the path is too long.
    bool AppendChange(int32_t type, int32_t pid, const std::string& path, const RecordFileInfo& info,
                      int64_t timestamp);
    // A rename: source path and its info, then the destination's. False, with
    // nothing written, when either path is too long.
    bool AppendRename(int32_t pid, const std::string& source, const std::string& destination,
                      const RecordFileInfo& info, int64_t timestamp);
    // An events-dropped record: pid 0, no arguments. One that directly follows
    // another one is not written again, so each run of losses reads as one.
    void AppendEventsDropped();
    // A directory that cannot be heard, and the errno that says why. False,
    // with nothing written, when the path is too long.
    bool AppendUnheard(const std::string& path, int32_t error);

    bool Empty() const { return recordEnds_.size() == taken_; }
    // Records appended so far, ever: a mark to go back to.
    uint64_t Written() const { return written_; }
    // Takes back the records appended after the mark that are not taken yet.
    void TakeBack(uint64_t mark);
    size_t PendingBytes() const { return bytes_.size() - takenBytes_; }

    // Copies the longest run of whole records that fits in `size` bytes and
    // removes it. Returns the bytes copied; 0 when empty or when the first
    // record alone is larger than `size` (then `tooSmall` is set).
    size_t Take(char* out, size_t size, bool& tooSmall);

private:
    void BeginRecord(int32_t type, int32_t pid);
    void AppendArgument(uint16_t type, const void* payload, uint16_t length);
    void AppendFileArguments(const std::string& path, const RecordFileInfo& info);
    void EndRecord(bool dropped);

    std::vector<char> bytes_;
    std::vector<size_t> recordEnds_;
    size_t taken_ = 0;       // records already handed out
    size_t takenBytes_ = 0;  // their bytes, still at the front of bytes_
    bool lastWasDropped_ = false;
    uint64_t written_ = 0;
};

}  // namespace KivFileEvent
