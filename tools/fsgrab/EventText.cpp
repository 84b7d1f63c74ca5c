/*
 * Turns a file event into a line of text, of JSON or of a format the caller supplies, and checks
 * such a format beforehand. The line builders take the event's word from one table and pass paths
 * through one of two escapers. Both escapers scan alike: they copy a plain ASCII run in bulk, else
 * decode one UTF-8 sequence, else treat a single byte as invalid. Text lines keep invalid bytes as
 * hex escapes, while JSON replaces them and adds the exact bytes in base64. Run the check before
 * using a format, since the formatter reports no errors.
 */
#include "EventText.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace Fsgrab {

namespace {

// Length of the well-formed UTF-8 sequence at `position` (its code point in
// `codePoint`), or 0 when the byte there does not begin one.
size_t Utf8SequenceAt(const std::string& bytes, size_t position, uint32_t& codePoint) {
    // The cast keeps bytes from 80 up from turning negative where char is signed; the range tests
    // below rely on it. A return of 0 can leave a partial value in `codePoint`, so callers test
    // the length before using it.
    auto byteAt = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
    unsigned char lead = byteAt(position);
    if (lead < 0x80) {
        codePoint = lead;
        return 1;
    }
    size_t length;
    uint32_t minimum;
    // C0 and C1 are left out because they could only begin overlong forms, and F5 to FF because
    // nothing up to U+10FFFF begins with them. A continuation byte (80 to BF) in lead position
    // also ends in the 0 below.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        minimum = 0x80;
        codePoint = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        minimum = 0x800;
        codePoint = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        minimum = 0x10000;
        codePoint = lead & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the string is malformed, and the loop below must not read
    // past that end.
    if (position + length > bytes.size()) {
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        unsigned char next = byteAt(position + i);
        if ((next & 0xC0) != 0x80) {
            return 0;
        }
        // Each continuation byte adds six bits: for E2 82 AC the value goes from 2 to 0x82 to
        // 0x20AC, the euro sign.
        codePoint = (codePoint << 6) | (next & 0x3F);
    }
    // The lead byte alone cannot rule these out: E0 80 AF decodes to 2F, below the three-byte
    // minimum; ED A0 80 gives the surrogate D800; F4 90 80 80 gives 110000, past the last code
    // point.
    if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
        return 0;
    }
    return length;
}

// Length of the run at `position` of printable ASCII other than a backslash
// and `alsoSpecial`: bytes that both text forms copy as they are.
size_t PlainRun(const std::string& bytes, size_t position, char alsoSpecial) {
    size_t end = position;
    while (end < bytes.size()) {
        char c = bytes[end];
        // A byte from 80 up stops the run whether char is signed (it is negative, so below 0x20)
        // or unsigned (it is above 0x7E).
        if (c < 0x20 || c > 0x7E || c == '\\' || c == alsoSpecial) {
            break;
        }
        ++end;
    }
    return end - position;
}

void AppendHex(std::string& out, const char* format, unsigned value) {
    char text[8];
    snprintf(text, sizeof(text), format, value);
    out += text;
}

// False covers file events, notices and unknown kinds alike, so a caller that must tell these
// apart has to check separately.
bool IsDirectoryEvent(KivFileEvent::EventType event) {
    return event == KivFileEvent::DirCreated || event == KivFileEvent::DirDeleted || event == KivFileEvent::DirRenamed;
}

// The verb of a known event kind, or null.
const char* EventVerb(KivFileEvent::EventType event) {
    // A value outside the enumerators also falls out of the switch and gives null. Callers must
    // test for that before making a string of the result, unless they already know the kind has a
    // verb.
    switch (event) {
        case KivFileEvent::FileCreated:
        case KivFileEvent::DirCreated:
            return "created";
        case KivFileEvent::FileDeleted:
        case KivFileEvent::DirDeleted:
            return "deleted";
        case KivFileEvent::FileRenamed:
        case KivFileEvent::DirRenamed:
            return "renamed";
        case KivFileEvent::FileModified:
            return "modified";
        case KivFileEvent::EventsDropped:
            return "dropped";
        case KivFileEvent::ResyncDone:
            return "resync_done";
        case KivFileEvent::DirUnheard:
            break;  // said on standard error, never as an event
    }
    return nullptr;
}

// A second path makes an event of any kind count as a rename, so an unknown kind that carries one
// still shows both paths.
bool IsRename(const FSGrabMsg& msg) {
    return msg.event == KivFileEvent::FileRenamed || msg.event == KivFileEvent::DirRenamed || !msg.newPath.empty();
}

// Begins with a comma, so the object must already hold a key. For a path that is the single byte
// FF, the value is one U+FFFD and the extra key holds "/w==".
void AppendJsonPath(std::string& out, const char* key, const std::string& bytes) {
    out += ",\"";
    out += key;
    out += "\":";
    out += JsonString(bytes);
    if (!IsValidUtf8(bytes)) {
        out += ",\"";
        out += key;
        out += "_base64\":\"";
        out += Base64(bytes);
        out += '"';
    }
}

}  // namespace

bool IsValidUtf8(const std::string& bytes) {
    uint32_t codePoint;
    for (size_t i = 0; i < bytes.size();) {
        // Paths are mostly ASCII in the common case, so such bytes skip the decoder. An empty
        // string passes the loop untouched and is valid.
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        size_t length = Utf8SequenceAt(bytes, i, codePoint);
        if (length == 0) {
            return false;
        }
        i += length;
    }
    return true;
}

std::string EscapeForLine(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size());
    uint32_t codePoint;
    // A text line's rename splits at its one " -> ", so inside a path the
    // space that opens one is written \x20.
    size_t arrow = bytes.find(" -> ");
    for (size_t i = 0; i < bytes.size();) {
        // Only the space is escaped: "a -> b" becomes a\x20-> b. The next search starts one byte
        // on, not four, because two arrows can share a space, as in " -> -> ".
        if (i == arrow) {
            out += "\\x20";
            arrow = bytes.find(" -> ", i + 1);
            ++i;
            continue;
        }
        // The plain run must stop short of the next arrow, or its space would be copied unescaped.
        // `arrow` is never behind `i`, so the subtraction cannot wrap; the result is 0 only when
        // the byte at `i` is not plain.
        size_t plain = std::min(PlainRun(bytes, i, '\\'), (arrow == std::string::npos ? bytes.size() : arrow) - i);
        if (plain > 0) {
            out.append(bytes, i, plain);
            i += plain;
            continue;
        }
        size_t length = Utf8SequenceAt(bytes, i, codePoint);
        // Only this one byte is consumed, so decoding starts afresh at the next one and a good
        // character right after a bad byte is kept.
        if (length == 0) {
            AppendHex(out, "\\x%02X", static_cast<unsigned char>(bytes[i]));
            ++i;
            continue;
        }
        if (codePoint == '\\') {
            out += "\\\\";
        } else if (codePoint == '\t') {
            out += "\\t";
        } else if (codePoint == '\n') {
            out += "\\n";
        } else if (codePoint == '\r') {
            out += "\\r";
        } else if (codePoint < 0x20 || codePoint == 0x7F) {
            // These code points are single bytes below 80, so the two hex digits are enough and
            // the escape reads back as that byte.
            AppendHex(out, "\\x%02X", codePoint);
        } else if ((codePoint >= 0x80 && codePoint <= 0x9F) || codePoint == 0x2028 || codePoint == 0x2029) {
            AppendHex(out, "\\u%04X", codePoint);
        } else {
            out.append(bytes, i, length);
        }
        i += length;
    }
    return out;
}

std::string JsonString(const std::string& bytes) {
    std::string out = "\"";
    out.reserve(bytes.size() + 2);
    uint32_t codePoint;
    for (size_t i = 0; i < bytes.size();) {
        // The double quote is the extra stop here, since a bare one would end the JSON string.
        size_t plain = PlainRun(bytes, i, '"');
        if (plain > 0) {
            out.append(bytes, i, plain);
            i += plain;
            continue;
        }
        size_t length = Utf8SequenceAt(bytes, i, codePoint);
        if (length == 0) {
            // One replacement character, written as its UTF-8 bytes, stands for each bad byte and
            // not for each broken sequence: a cut-off E2 82 gives two.
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        switch (codePoint) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                // U+2028 and U+2029 are valid JSON but end lines in JavaScript.
                if (codePoint < 0x20 || codePoint == 0x7F || codePoint == 0x2028 || codePoint == 0x2029) {
                    AppendHex(out, "\\u%04x", codePoint);
                } else {
                    out.append(bytes, i, length);
                }
        }
        i += length;
    }
    out += '"';
    return out;
}

std::string Base64(const std::string& bytes) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Every started group of three bytes gives four characters, so 1 to 3 bytes reserve 4, and 4
    // bytes reserve 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        uint32_t group = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                         static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                         static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[(group >> 18) & 0x3F];
        out += alphabet[(group >> 12) & 0x3F];
        out += alphabet[(group >> 6) & 0x3F];
        out += alphabet[group & 0x3F];
    }
    size_t rest = bytes.size() - i;
    if (rest > 0) {
        // The leftover one or two bytes go to the top of the 24-bit group with zeros below, and
        // '=' fills the unused places: "M" gives "TQ==" and "Ma" gives "TWE=".
        uint32_t group = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (rest == 2) {
            group |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        }
        out += alphabet[(group >> 18) & 0x3F];
        out += alphabet[(group >> 12) & 0x3F];
        out += rest == 2 ? alphabet[(group >> 6) & 0x3F] : '=';
        out += '=';
    }
    return out;
}

std::string HumanEventLine(const FSGrabMsg& msg) {
    // The two notices return before any path or rescan prefix is added.
    if (msg.event == KivFileEvent::EventsDropped) {
        return "events dropped";
    }
    if (msg.event == KivFileEvent::ResyncDone) {
        return "resync done";
    }
    const char* verb = EventVerb(msg.event);
    std::string line;
    // A kind without a verb is shown by its number, so the event is still reported.
    if (verb == nullptr) {
        line = "event " + std::to_string(static_cast<int32_t>(msg.event));
    } else {
        line = verb;
        if (IsDirectoryEvent(msg.event)) {
            line += " dir";
        }
    }
    if (msg.fromRescan) {
        // Put in front after the verb is settled, so it applies to known and unknown kinds alike:
        // "rescan: created dir PATH".
        line.insert(0, "rescan: ");
    }
    line += ' ';
    line += EscapeForLine(msg.path);
    if (IsRename(msg)) {
        line += " -> ";
        line += EscapeForLine(msg.newPath);
    }
    return line;
}

std::string JsonEventLine(const FSGrabMsg& msg, const std::string& watchedDirectory, const std::string& time) {
    std::string line = "{\"time\":" + JsonString(time) + ",\"event\":\"";
    if (msg.event == KivFileEvent::EventsDropped || msg.event == KivFileEvent::ResyncDone) {
        // Both notices have a verb, so the pointer needs no null test here. The object closes
        // without kind, path, watch or cookie.
        return line + EventVerb(msg.event) + "\"}";
    }
    const char* verb = EventVerb(msg.event);
    line += verb != nullptr ? verb : "unknown";
    line += '"';
    // An unknown kind gets its number in place of "kind", because the directory test would answer
    // false and make it look like a file.
    if (verb == nullptr) {
        line += ",\"code\":" + std::to_string(static_cast<int32_t>(msg.event));
    } else {
        line += IsDirectoryEvent(msg.event) ? ",\"kind\":\"dir\"" : ",\"kind\":\"file\"";
    }
    AppendJsonPath(line, "path", msg.path);
    if (IsRename(msg)) {
        AppendJsonPath(line, "new_path", msg.newPath);
    }
    AppendJsonPath(line, "watch", watchedDirectory);
    line += ",\"cookie\":" + std::to_string(msg.descriptor.cookie);
    // The closing brace is part of both choices, which keeps "resync" the last key.
    line += msg.fromRescan ? ",\"resync\":true}" : "}";
    return line;
}

bool CheckEventFormat(const std::string& format, std::string& error) {
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') {
            continue;
        }
        if (i + 1 == format.size()) {
            error = "bad format '" + EscapeForLine(format) + "': it ends in a lone '%' (write %% for a '%')";
            return false;
        }
        // The accepted letters must match the cases in FormattedEventLine: one added only here
        // would be printed as a plain letter.
        if (std::string("ekpnwT%").find(format[i + 1]) == std::string::npos) {
            error = "bad format '" + EscapeForLine(format) + "': unknown directive '%" +
                    EscapeForLine(std::string(1, format[i + 1])) + "' (known: %e %k %p %n %w %T %%)";
            return false;
        }
        // Steps over the directive's letter. Without it the second '%' of "%%" would be read as
        // the start of another directive.
        ++i;
    }
    return true;
}

std::string FormattedEventLine(const std::string& format, const FSGrabMsg& msg, const std::string& watchedDirectory,
                               const std::string& time) {
    std::string line;
    for (size_t i = 0; i < format.size(); ++i) {
        // Literal text is copied without escaping, and so is a '%' at the very end, which
        // CheckEventFormat refuses.
        if (format[i] != '%' || i + 1 == format.size()) {
            line += format[i];
            continue;
        }
        const char* verb = EventVerb(msg.event);
        switch (format[++i]) {
            case 'e':
                line += verb != nullptr ? verb : "unknown";
                break;
            case 'k':
                // For the two notices the directive expands to nothing, while the text around it
                // stays.
                if (msg.event != KivFileEvent::EventsDropped && msg.event != KivFileEvent::ResyncDone) {
                    line += IsDirectoryEvent(msg.event) ? "dir" : "file";
                }
                break;
            case 'p':
                line += EscapeForLine(msg.path);
                break;
            case 'n':
                line += EscapeForLine(msg.newPath);
                break;
            case 'w':
                if (msg.event != KivFileEvent::EventsDropped && msg.event != KivFileEvent::ResyncDone) {
                    line += EscapeForLine(watchedDirectory);
                }
                break;
            case 'T':
                line += time;
                break;
            default:
                // Reached for "%%", which yields one '%'. Any other letter without a case would be
                // printed without its '%'.
                line += format[i];
        }
    }
    return line;
}

}  // namespace Fsgrab
