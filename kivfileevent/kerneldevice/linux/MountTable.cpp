/*
 * Turns the text of an open mountinfo descriptor into MountEntry records. ReadMountTable gathers
 * the whole text first, then ParseMountTable cuts it at newlines and hands each line to
 * ParseMountLine. Fields are split at whitespace while still escaped and unescaped afterwards, so
 * a space inside a path cannot shift the fields behind it. A line that fails a check is dropped
 * silently; only a failed seek or read makes ReadMountTable return false.
 */
#include "MountTable.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace KivFileEvent {

namespace {

bool IsOctalDigit(char c) {
    return c >= '0' && c <= '7';
}

std::vector<std::string> SplitFields(const std::string& line) {
    std::vector<std::string> fields;
    std::istringstream stream(line);
    std::string field;
    while (stream >> field) fields.push_back(field);
    return fields;
}

bool ParseDevice(const std::string& field, dev_t& device) {
    size_t colon = field.find(':');
    // Both numbers must be there: strtoul reads ":5" or "8:" as a zero, and the end checks below
    // would let it pass.
    if (colon == std::string::npos || colon == 0 || colon + 1 == field.size()) return false;
    char* end = nullptr;
    unsigned long major = std::strtoul(field.c_str(), &end, 10);
    if (end != field.c_str() + colon) return false;
    unsigned long minor = std::strtoul(field.c_str() + colon + 1, &end, 10);
    if (*end != '\0') return false;
    device = makedev(static_cast<unsigned>(major), static_cast<unsigned>(minor));
    return true;
}

// Fields: id, parent id, major:minor, root, mount point, options, optional
// fields ending at a lone "-", then type, source, super options.
bool ParseMountLine(const std::string& line, MountEntry& entry) {
    std::vector<std::string> fields = SplitFields(line);
    if (fields.size() < 7) return false;
    // In "40 1 8:2 / /data rw shared:5 - ext4 /dev/sda2 rw" the search starts at "shared:5", stops
    // at 7, and the type is field 8.
    size_t separator = 6;
    while (separator < fields.size() && fields[separator] != "-") ++separator;
    if (separator + 1 >= fields.size()) return false;
    char* end = nullptr;
    entry.mountId = static_cast<int>(std::strtol(fields[0].c_str(), &end, 10));
    if (*end != '\0') return false;
    if (!ParseDevice(fields[2], entry.device)) return false;
    entry.root = UnescapeMountField(fields[3]);
    entry.mountPoint = UnescapeMountField(fields[4]);
    entry.filesystemType = fields[separator + 1];
    return !entry.mountPoint.empty() && entry.mountPoint[0] == '/';
}

}  // namespace

std::string UnescapeMountField(const std::string& field) {
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && IsOctalDigit(field[i + 1]) && IsOctalDigit(field[i + 2]) &&
            IsOctalDigit(field[i + 3])) {
            // For \040 this gives 0 * 64 + 4 * 8 + 0 = 32, a space.
            int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
            // Three octal digits reach 511, so \400 and above fit no byte and stay as written.
            if (value <= 0xFF) {
                out.push_back(static_cast<char>(value));
                // With the loop's own step this passes all four characters, and output is never
                // rescanned: \134040 becomes the text \040, not a space.
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

std::vector<MountEntry> ParseMountTable(const std::string& text) {
    std::vector<MountEntry> mounts;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        MountEntry entry;
        if (ParseMountLine(text.substr(start, end - start), entry)) mounts.push_back(entry);
        start = end + 1;
    }
    return mounts;
}

bool ReadMountTable(int mountinfoFd, std::vector<MountEntry>& mounts) {
    std::string text;
    char chunk[16384];
    if (lseek(mountinfoFd, 0, SEEK_SET) != 0) return false;
    for (;;) {
        ssize_t got = read(mountinfoFd, chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) break;
        text.append(chunk, static_cast<size_t>(got));
    }
    // Assigned only after a complete read, so a failure leaves the caller's table as it was.
    mounts = ParseMountTable(text);
    return true;
}

}  // namespace KivFileEvent
