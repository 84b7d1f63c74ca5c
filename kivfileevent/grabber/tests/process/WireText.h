#pragma once

#include <cstdint>
#include <string>

// Bytes exactly as a parent puts them on the grabber's pipes, built by hand so
// that the tests do not lean on the code under test to speak the protocol.

// The fields of one message; an empty wide path and empty paths by default.
struct MessageFields {
    int32_t type = 5;
    int32_t event = 0;
    std::wstring watchPath;
    bool recursive = false;
    uint64_t cookie = 0xFFF;
    std::string path;
    std::string newPath;
};

// The archive text of one message, closing newline included.
std::string MessageText(const MessageFields& fields);
// A control message of the given kind about the watch (path, flag, cookie).
std::string ControlText(int32_t type, const std::wstring& watchPath = std::wstring(), bool recursive = false,
                        uint64_t cookie = 0xFFF);
// One chunk: the pipe tag, the 8-byte length, the payload.
std::string Chunk(const std::string& payload);
