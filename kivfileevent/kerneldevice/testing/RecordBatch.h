#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "KernelRecordFormat.h"

// Writes kernel event records into a byte vector the way the kernel lays them
// out (host byte order, no padding, so later fields land on any offset), for
// tests and benchmarks that feed a decoder or a device. Nothing is checked:
// a test may write any bytes, sound or not.
class RecordBatch {
public:
    static constexpr uint32_t REGULAR_FILE = KivFileEvent::FSE_MODE_REGULAR | 0644;
    static constexpr uint32_t DIRECTORY = KivFileEvent::FSE_MODE_DIRECTORY | 0755;
    static constexpr int32_t PROCESS_ID = 4242;

    RecordBatch& Record(int32_t eventType, int32_t processId = PROCESS_ID) {
        Put(eventType);
        Put(processId);
        return *this;
    }
    // An argument whose length field says how many payload bytes follow.
    RecordBatch& Arg(uint16_t type, const std::string& payload) {
        return ArgClaiming(type, static_cast<uint16_t>(payload.size()), payload);
    }
    // An argument whose length field may disagree with the bytes written after it.
    RecordBatch& ArgClaiming(uint16_t type, uint16_t length, const std::string& payload) {
        Put(type);
        Put(length);
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        return *this;
    }
    RecordBatch& Path(const std::string& path, uint16_t type = KivFileEvent::FSE_ARG_STRING) {
        return Arg(type, path + std::string(1, '\0'));
    }
    RecordBatch& Mode(uint32_t mode) { return Arg(KivFileEvent::FSE_ARG_MODE, Bytes(mode)); }
    RecordBatch& Done() {
        Put(KivFileEvent::FSE_ARG_DONE);
        return *this;
    }
    RecordBatch& Raw(const std::string& raw) {
        bytes.insert(bytes.end(), raw.begin(), raw.end());
        return *this;
    }
    // A record as the kernel writes one for a single path: the path, then
    // device, inode, mode, owner, group and a timestamp.
    RecordBatch& Typical(int32_t eventType, const std::string& path, uint32_t mode = REGULAR_FILE) {
        Record(eventType).Path(path);
        Arg(KivFileEvent::FSE_ARG_DEV, Bytes<int32_t>(16777220));
        Arg(KivFileEvent::FSE_ARG_INO, Bytes<uint64_t>(123456789));
        Mode(mode);
        Arg(KivFileEvent::FSE_ARG_UID, Bytes<int32_t>(501));
        Arg(KivFileEvent::FSE_ARG_GID, Bytes<int32_t>(20));
        Arg(KivFileEvent::FSE_ARG_INT64, Bytes<uint64_t>(0x17A2B3C4D5E6F708));
        return Done();
    }
    // A record with just what the grabber acts on: its paths (empty ones left
    // out), the mode of a directory or a regular file, the end marker.
    RecordBatch& Paths(int32_t eventType, bool directory, const std::string& path,
                       const std::string& secondPath = std::string()) {
        Record(eventType);
        for (const std::string* each : {&path, &secondPath}) {
            if (!each->empty()) Path(*each);
        }
        return Mode(directory ? DIRECTORY : REGULAR_FILE).Done();
    }

    int size() const { return static_cast<int>(bytes.size()); }
    std::string Text() const { return std::string(bytes.begin(), bytes.end()); }

    template <class Value>
    static std::string Bytes(Value value) {
        std::string raw(sizeof value, '\0');
        std::memcpy(&raw[0], &value, sizeof value);
        return raw;
    }

    std::vector<char> bytes;

private:
    template <class Value>
    void Put(Value value) {
        const std::string raw = Bytes(value);
        bytes.insert(bytes.end(), raw.begin(), raw.end());
    }
};

// One record of RecordBatch::Paths, as text to join with others.
inline std::string KernelRecord(int32_t eventType, bool directory, const std::string& path,
                                const std::string& secondPath = std::string()) {
    return RecordBatch().Paths(eventType, directory, path, secondPath).Text();
}

// A record of one path argument and the end marker, as text.
inline std::string PathRecord(int32_t eventType, const std::string& path) {
    return RecordBatch().Record(eventType).Path(path).Done().Text();
}
