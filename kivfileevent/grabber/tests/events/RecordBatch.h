#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// Writes kernel event records into a byte vector the way the kernel lays them out:
// host byte order, no padding, so later fields land on any offset.
class RecordBatch {
public:
    static constexpr uint16_t DONE = 0xB33F;
    static constexpr uint32_t REGULAR_FILE = 0100644;
    static constexpr uint32_t DIRECTORY = 040755;

    RecordBatch& Record(int32_t eventType, int32_t processId = 4242)
    {
        Put(eventType);
        Put(processId);
        return *this;
    }
    // An argument whose length field says how many payload bytes follow.
    RecordBatch& Arg(uint16_t type, const std::string& payload)
    {
        return ArgClaiming(type, static_cast<uint16_t>(payload.size()), payload);
    }
    // An argument whose length field may disagree with the bytes written after it.
    RecordBatch& ArgClaiming(uint16_t type, uint16_t length, const std::string& payload)
    {
        Put(type);
        Put(length);
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        return *this;
    }
    RecordBatch& Path(const std::string& path, uint16_t type = 2)
    {
        return Arg(type, path + std::string(1, '\0'));
    }
    RecordBatch& Mode(uint32_t mode)
    {
        return Arg(10, std::string(reinterpret_cast<const char*>(&mode), sizeof mode));
    }
    RecordBatch& Done()
    {
        Put(DONE);
        return *this;
    }
    RecordBatch& Raw(const std::string& raw)
    {
        bytes.insert(bytes.end(), raw.begin(), raw.end());
        return *this;
    }
    // A record as the kernel writes one for a single path: the path, then
    // device, inode, mode, owner, group and a timestamp.
    RecordBatch& Typical(int32_t eventType, const std::string& path, uint32_t mode = REGULAR_FILE)
    {
        Record(eventType).Path(path);
        Arg(9, Bytes<int32_t>(16777220));
        Arg(7, Bytes<uint64_t>(123456789));
        Mode(mode);
        Arg(8, Bytes<int32_t>(501));
        Arg(11, Bytes<int32_t>(20));
        Arg(5, Bytes<uint64_t>(0x17A2B3C4D5E6F708));
        return Done();
    }

    int size() const { return static_cast<int>(bytes.size()); }

    template <class Value>
    static std::string Bytes(Value value)
    {
        return std::string(reinterpret_cast<const char*>(&value), sizeof value);
    }

    std::vector<char> bytes;

private:
    template <class Value>
    void Put(Value value)
    {
        const std::string raw = Bytes(value);
        bytes.insert(bytes.end(), raw.begin(), raw.end());
    }
};
