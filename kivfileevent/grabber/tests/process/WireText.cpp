/*
 * Builds a message in layers: ControlText fills in the fields, MessageText turns them into archive
 * text, and Chunk frames that text for the pipe.
 */
#include "WireText.h"

#include <cstring>

namespace {

// Host byte order, as the value lies in memory.
template <class T>
std::string Bytes(T value) {
    std::string bytes(sizeof value, '\0');
    std::memcpy(&bytes[0], &value, sizeof value);
    return bytes;
}

// An empty string still gives its count and the space: "0 ".
std::string Counted(const std::string& bytes) {
    return std::to_string(bytes.size()) + " " + bytes;
}

}  // namespace

std::string MessageText(const MessageFields& fields) {
    // Four raw bytes per character, while the count written below is in characters: "/w" gives 2,
    // then 8 bytes.
    std::string wide;
    for (wchar_t character : fields.watchPath) {
        wide += Bytes(static_cast<uint32_t>(character));
    }
    return "22 serialization::archive 9 0 0 " + std::to_string(fields.type) + " " + std::to_string(fields.event) +
           " 0 0 " + std::to_string(fields.watchPath.size()) + " " + wide + " " + (fields.recursive ? "1" : "0") + " " +
           std::to_string(fields.cookie) + " " + Counted(fields.path) + " " + Counted(fields.newPath) + "\n";
}

std::string ControlText(int32_t type, const std::wstring& watchPath, bool recursive, uint64_t cookie) {
    MessageFields fields;
    fields.type = type;
    fields.watchPath = watchPath;
    fields.recursive = recursive;
    fields.cookie = cookie;
    return MessageText(fields);
}

std::string Chunk(const std::string& payload) {
    // The length counts the payload alone, not the 12 bytes before it.
    return Bytes(static_cast<uint32_t>(0xF6B4065D)) + Bytes(static_cast<int64_t>(payload.size())) + payload;
}
