#include "WireText.h"

#include <cstring>

#include "PipeEventDevice.h"

namespace {

template <class T>
std::string Bytes(T value) {
    std::string bytes(sizeof value, '\0');
    std::memcpy(&bytes[0], &value, sizeof value);
    return bytes;
}

std::string Counted(const std::string& bytes) {
    return std::to_string(bytes.size()) + " " + bytes;
}

}  // namespace

std::string MessageText(const MessageFields& fields) {
    std::string wide;
    for (wchar_t character : fields.watchPath) {
        wide += Bytes(static_cast<uint32_t>(character));
    }
    return "22 serialization::archive 9 0 0 " + std::to_string(fields.type) + " " + std::to_string(fields.event) +
           " 0 0 " + std::to_string(fields.watchPath.size()) + " " + wide + " " + (fields.recursive ? "1" : "0") +
           " " + std::to_string(fields.cookie) + " " + Counted(fields.path) + " " + Counted(fields.newPath) + "\n";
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
    return Bytes(static_cast<uint32_t>(0xF6B4065D)) + Bytes(static_cast<int64_t>(payload.size())) + payload;
}

std::string PathArgument(const std::string& path) {
    const std::string payload = path + std::string(1, '\0');
    return Bytes(static_cast<uint16_t>(2)) + Bytes(static_cast<uint16_t>(payload.size())) + payload;
}

std::string ModeArgument(uint32_t mode) {
    return Bytes(static_cast<uint16_t>(10)) + Bytes(static_cast<uint16_t>(4)) + Bytes(mode);
}

std::string Record(int32_t type, const std::string& arguments) {
    return Bytes(type) + Bytes(static_cast<int32_t>(4242)) + arguments + Bytes(static_cast<uint16_t>(0xB33F));
}

std::string Batch(const std::string& records) {
    return Bytes(static_cast<KivFileEvent::PipeDeviceBatchLength>(records.size())) + records;
}
