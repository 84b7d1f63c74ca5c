/*
 * Turns the bytes of one read from a fanotify descriptor into KernelChange entries.
 * ParseFanotifyEvents walks the events by their event_len and, inside each event, the info records
 * by their own 16-bit length. ReadFidRecord unpacks a record into a key and, where the type
 * carries one, a name. The record type alone decides which pair of fields is filled. Each length
 * is checked against the enclosing one before the bytes behind it are read.
 */
#include "FanotifyEventParser.h"

#include <cstring>
#include <sys/fanotify.h>
#include <unistd.h>

namespace KivFileEvent {

namespace {

constexpr size_t kInfoHeaderBytes = 4;  // type, pad, 16-bit length
constexpr size_t kFsidBytes = 8;
constexpr size_t kHandleHeaderBytes = 8;                      // handle_bytes, handle_type
constexpr size_t kFidPrefix = kInfoHeaderBytes + kFsidBytes;  // where the file handle starts

// Reads one file-handle info record; false when it does not fit its own length.
bool ReadFidRecord(const char* record, size_t length, bool hasName, FileHandleKey& key, std::string& name) {
    // The fixed part alone is 4 + 8 + 8 = 20 bytes. The key is assigned only once both length
    // checks have passed, so a record that fails leaves the caller's fields as they were.
    if (length < kFidPrefix + kHandleHeaderBytes) return false;
    FilesystemId fsid(std::string_view(record + kInfoHeaderBytes, kFsidBytes));
    uint32_t handleBytes = 0;
    int32_t handleType = 0;
    std::memcpy(&handleBytes, record + kFidPrefix, 4);
    std::memcpy(&handleType, record + kFidPrefix + 4, 4);
    // With an 8-byte handle this is 12 + 8 + 8 = 28, the offset at which a name would begin.
    size_t handleEnd = kFidPrefix + kHandleHeaderBytes + handleBytes;
    if (handleEnd > length) return false;
    key = MakeFileHandleKey(fsid, handleType,
                            reinterpret_cast<const unsigned char*>(record + kFidPrefix + kHandleHeaderBytes),
                            handleBytes);
    if (hasName) {
        const char* begin = record + handleEnd;
        // The search is bounded by the record, so a name without a terminator takes the rest of
        // it. Padding after the terminator is left out.
        const void* zero = std::memchr(begin, '\0', length - handleEnd);
        name.assign(begin, zero ? static_cast<const char*>(zero) - begin : length - handleEnd);
        // "." stands for the directory itself, not for an entry in it.
        if (name == ".") name.clear();
    }
    return true;
}

}  // namespace

size_t ParseFanotifyEvents(const char* buffer, size_t length, std::vector<KernelChange>& changes) {
    size_t taken = 0;
    size_t offset = 0;
    while (offset + sizeof(fanotify_event_metadata) <= length) {
        fanotify_event_metadata metadata;
        std::memcpy(&metadata, buffer + offset, sizeof metadata);
        // Together these checks make event_len at least the size of the metadata, so the offset
        // always moves on. Events taken before the break stay in `changes`.
        if (metadata.vers != FANOTIFY_METADATA_VERSION || metadata.event_len < metadata.metadata_len ||
            metadata.metadata_len < sizeof metadata || offset + metadata.event_len > length)
            break;
        if (metadata.fd >= 0) close(metadata.fd);
        KernelChange change;
        change.mask = metadata.mask;
        change.pid = metadata.pid;
        // Starting from metadata_len rather than sizeof skips any bytes a longer header may have.
        size_t info = offset + metadata.metadata_len;
        size_t end = offset + metadata.event_len;
        while (info + kInfoHeaderBytes <= end) {
            const char* record = buffer + info;
            uint8_t type = static_cast<uint8_t>(record[0]);
            uint16_t recordLength = 0;
            std::memcpy(&recordLength, record + 2, 2);
            // A length below 4 would not move past the record's own header, and zero would loop
            // forever. Only the rest of this event's records is given up; the event itself is
            // still appended.
            if (recordLength < kInfoHeaderBytes || info + recordLength > end) break;
            std::string ignoredName;
            switch (type) {
                case FAN_EVENT_INFO_TYPE_FID:
                    ReadFidRecord(record, recordLength, false, change.target, ignoredName);
                    break;
                case FAN_EVENT_INFO_TYPE_DFID:
                    ReadFidRecord(record, recordLength, false, change.directory, ignoredName);
                    break;
                case FAN_EVENT_INFO_TYPE_DFID_NAME:
                    ReadFidRecord(record, recordLength, true, change.directory, change.name);
                    break;
                case FAN_EVENT_INFO_TYPE_OLD_DFID_NAME:
                    ReadFidRecord(record, recordLength, true, change.oldDirectory, change.oldName);
                    break;
                case FAN_EVENT_INFO_TYPE_NEW_DFID_NAME:
                    ReadFidRecord(record, recordLength, true, change.newDirectory, change.newName);
                    break;
                default:
                    break;  // information this backend has not asked for
            }
            info += recordLength;
        }
        changes.push_back(std::move(change));
        ++taken;
        offset += metadata.event_len;
    }
    return taken;
}

}  // namespace KivFileEvent
