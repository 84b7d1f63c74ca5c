/*
 * Turns a byte stream into Record values and stops at the first malformed one. A record is a
 * 4-byte type and a 4-byte pid, then arguments made of a 2-byte type, a 2-byte size and a payload,
 * closed by the mark 0xB33F. Numbers are copied in the machine's own byte order. A path argument
 * opens a FileArgs, and the attributes that follow fill that one until the next path.
 */
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// A strict reader of the kernel record stream for the tests: every record
// must be whole and carry its arguments in the backend's order.
namespace KivFileEventTest {

struct FileArgs {
    std::string path;
    uint64_t dev = 0;
    uint64_t ino = 0;
    uint32_t mode = 0;
    uint32_t uid = 0;
    uint32_t gid = 0;
};

struct Record {
    int32_t type = 0;
    int32_t pid = 0;
    std::vector<FileArgs> files;  // one, or two for a rename
    bool hasTimestamp = false;
    int64_t timestamp = 0;
    size_t argumentCount = 0;
};

// Appends the records of `bytes`; false (with `error` set) at the first byte
// that is not where a well-formed record puts it.
inline bool ReadRecords(const char* bytes, size_t length, std::vector<Record>& out, std::string& error) {
    size_t at = 0;
    auto need = [&](size_t count) {
        // Asked before each read, so nothing past `length` is touched; `at` has not moved yet, so
        // the error gives the offset of the piece that is cut off.
        if (at + count <= length) return true;
        error = "record runs past the end at offset " + std::to_string(at);
        return false;
    };
    while (at < length) {
        Record record;
        if (!need(8)) return false;
        std::memcpy(&record.type, bytes + at, 4);
        std::memcpy(&record.pid, bytes + at + 4, 4);
        at += 8;
        for (;;) {
            uint16_t type = 0, size = 0;
            if (!need(2)) return false;
            std::memcpy(&type, bytes + at, 2);
            at += 2;
            // The closing mark carries no size, so it is tested before one is read; the stream may
            // end right after these 2 bytes.
            if (type == 0xB33F) break;
            if (!need(2)) return false;
            std::memcpy(&size, bytes + at, 2);
            at += 2;
            if (!need(size)) return false;
            const char* payload = bytes + at;
            at += size;
            ++record.argumentCount;
            auto fixed = [&](void* value, size_t width) {
                if (size != width || record.files.empty()) {
                    error = "argument " + std::to_string(type) + " of " + std::to_string(size) + " bytes out of place";
                    return false;
                }
                std::memcpy(value, payload, width);
                return true;
            };
            switch (type) {
                case 2:
                    // The size is tested first because size - 1 indexes the payload. The first
                    // zero byte must also be the last one: "/a" and its zero, 3 bytes, give "/a",
                    // while a zero in the middle is refused.
                    if (size == 0 || payload[size - 1] != '\0' ||
                        std::memchr(payload, '\0', size) != payload + size - 1) {
                        error = "path argument not zero-terminated exactly at its end";
                        return false;
                    }
                    record.files.push_back(FileArgs{std::string(payload, size - 1)});
                    break;
                case 9:
                    if (!fixed(&record.files.back().dev, 8)) return false;
                    break;
                case 7:
                    if (!fixed(&record.files.back().ino, 8)) return false;
                    break;
                case 10:
                    if (!fixed(&record.files.back().mode, 4)) return false;
                    break;
                case 8:
                    if (!fixed(&record.files.back().uid, 4)) return false;
                    break;
                case 11:
                    if (!fixed(&record.files.back().gid, 4)) return false;
                    break;
                case 5:
                    // Kept on the record and not on a file, yet refused when no path has come
                    // before it.
                    if (!fixed(&record.timestamp, 8)) return false;
                    record.hasTimestamp = true;
                    break;
                default:
                    error = "unexpected argument type " + std::to_string(type);
                    return false;
            }
        }
        // Reached only through the closing mark: a record that fails is dropped, while those
        // before it stay in `out`.
        out.push_back(record);
    }
    return true;
}

}  // namespace KivFileEventTest
