#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <sys/stat.h>
#include <unordered_map>

#include "DirectoryMap.h"
#include "FanotifyEventParser.h"
#include "FilesystemMarks.h"
#include "KernelRecordWriter.h"

// Turns fanotify events into kernel records, in order. An event whose
// directory cannot be placed yet (it was removed before the event was read,
// and no event has named it so far) is held, and every later event waits
// behind it, until an event names that directory or a bound runs out; what
// is still unplaced then becomes an events-dropped record.
namespace KivFileEvent {

struct HoldLimits {
    size_t maxHeld = 16384;                   // events waiting at once
    int64_t maxHoldNanoseconds = 2000000000;  // how long the oldest may wait
};

struct TranslatorCounts {
    uint64_t ownEvents = 0;     // caused by this process and left out
    uint64_t unplaced = 0;      // given up after the hold bound
    uint64_t pathsTooLong = 0;  // paths a record could not carry
    uint64_t overflows = 0;     // kernel queue overflows
};

class ChangeTranslator {
public:
    // Refers to the three without owning them; they must outlive it.
    ChangeTranslator(DirectoryMap& directories, FilesystemMarks& filesystems, KernelRecordBuffer& records,
                     int32_t ownPid, HoldLimits limits);
    ~ChangeTranslator() { EndBatch(); }
    ChangeTranslator(const ChangeTranslator&) = delete;
    ChangeTranslator& operator=(const ChangeTranslator&) = delete;

    // Starts a new batch: a modify record is left out only when it repeats
    // the previous modify record of the same batch.
    void BeginBatch();
    // Ends it: lets go of the directory descriptors it opened, which would
    // otherwise keep their filesystems from being unmounted.
    void EndBatch();
    // Takes one event in kernel order; writes the records of it and of any
    // held events that can now go.
    void Add(KernelChange change);
    // Gives up on held events past the bounds at monotonic time `now`.
    void Expire(int64_t now);

    // Monotonic time at which the oldest held event runs out; 0 when none is held.
    int64_t NextDeadline() const;
    size_t Held() const { return held_.size(); }
    const TranslatorCounts& Counts() const { return counts_; }

private:
    bool TryWrite(const KernelChange& change);
    void WriteOrReportTooLong(bool written);
    RecordFileInfo InfoOf(const KernelChange& change, const FileHandleKey& directory, const std::string& directoryPath,
                          const std::string& name, bool objectExists);
    bool StatInDirectory(const FileHandleKey& directory, const std::string& directoryPath, const std::string& name,
                         struct stat& status);
    void Flush();
    void Overflow();

    DirectoryMap& directories_;
    FilesystemMarks& filesystems_;
    KernelRecordBuffer& records_;
    MountDescriptorSource mounts_;
    int32_t ownPid_;
    HoldLimits limits_;
    std::deque<KernelChange> held_;
    TranslatorCounts counts_;
    // Directories met in this batch: -1 until met twice, then a descriptor
    // (or -2 when it could not be opened), so that a busy directory costs
    // one path walk per batch rather than one per change.
    std::unordered_map<FileHandleKey, int> batchDirectories_;
    bool haveLastModify_ = false;
    int32_t lastModifyPid_ = 0;
    std::string lastModifyPath_;
};

}  // namespace KivFileEvent
