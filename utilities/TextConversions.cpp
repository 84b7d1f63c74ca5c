#include "StringConversions.h"

#include <cstdlib>
#include <cstring>
#include <locale>

namespace quokka {
namespace Utilities {

namespace {

bool isContinuationByte(unsigned char byte) noexcept {
    return (byte & 0xC0) == 0x80;
}

// A four-byte sequence is taken only when it is complete and names a code
// point in U+10000..U+10FFFF. Anything else starting with F0..FF (a cut-off
// sequence, an overlong form such as F0 80 80 80, a value past U+10FFFF such
// as F4 90 80 80, or a lead byte F5..FF) is left to the byte-at-a-time rule:
// the lead byte gives U+0000 and each continuation byte after it is then a
// stray one and gives U+0000 too. So F4 90 80 80 is four U+0000, F0 9F 98 at
// the end is three, and F0 41 is U+0000 then 'A'. A bad four-byte form never
// ends decoding the way a broken two- or three-byte sequence does.
bool decodeFourByteSequence(const unsigned char* bytes, std::size_t available, wchar_t& character) noexcept {
    if (available < 4 || bytes[0] < 0xF0 || bytes[0] > 0xF4) {
        return false;
    }
    if (!isContinuationByte(bytes[1]) || !isContinuationByte(bytes[2]) || !isContinuationByte(bytes[3])) {
        return false;
    }
    const unsigned long value =
        (static_cast<unsigned long>(bytes[0] & 0x07) << 18) | (static_cast<unsigned long>(bytes[1] & 0x3F) << 12) |
        (static_cast<unsigned long>(bytes[2] & 0x3F) << 6) | static_cast<unsigned long>(bytes[3] & 0x3F);
    if (value < 0x10000 || value > 0x10FFFF) {
        return false;
    }
    character = static_cast<wchar_t>(value);
    return true;
}

std::wstring decodeUtf8(const char* text, std::size_t length) noexcept {
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
    std::wstring result;
    result.reserve(length);
    std::size_t position = 0;
    while (position < length) {
        const unsigned char lead = bytes[position];
        unsigned long value = 0;
        int needed = 0;
        if (lead < 0x80) {
            result.push_back(static_cast<wchar_t>(lead));
            ++position;
            continue;
        }
        if (lead >= 0xC0 && lead <= 0xDF) {
            value = lead & 0x1F;
            needed = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            value = lead & 0x0F;
            needed = 2;
        } else {
            wchar_t character = 0;
            if (decodeFourByteSequence(bytes + position, length - position, character)) {
                result.push_back(character);
                position += 4;
            } else {
                result.push_back(L'\0');
                ++position;
            }
            continue;
        }
        ++position;
        for (; needed > 0; --needed, ++position) {
            // A broken sequence ends the text: what follows cannot be trusted to be
            // aligned, so nothing after it is decoded, not even the offending byte.
            if (position >= length || !isContinuationByte(bytes[position])) {
                result.push_back(L'?');
                return result;
            }
            value = (value << 6) | (bytes[position] & 0x3F);
        }
        result.push_back(static_cast<wchar_t>(value));
    }
    return result;
}

const std::ctype<wchar_t>& globalWideCtype() {
    // std::locale() copies the global locale at the moment of the call, so a
    // locale change between calls is seen by the next one.
    return std::use_facet<std::ctype<wchar_t>>(std::locale());
}

}  // namespace

std::wstring convertUtf8ToWideString(const char* text, unsigned long length) noexcept {
    if (text == nullptr) {
        return std::wstring();
    }
    if (length == 0) {
        length = std::strlen(text);
    }
    return decodeUtf8(text, length);
}

std::wstring convertUtf8ToWideString(const std::string& text) noexcept {
    return decodeUtf8(text.data(), text.size());
}

std::wstring convertNarrowToWideString(const std::string& text) noexcept {
    const std::ctype<wchar_t>& facet = globalWideCtype();
    std::wstring result;
    result.reserve(text.size());
    for (const char byte : text) {
        result.push_back(facet.widen(byte));
    }
    return result;
}

std::wstring convertNarrowToWideString(const char* text) noexcept {
    if (text == nullptr) {
        return std::wstring();
    }
    return convertNarrowToWideString(std::string(text));
}

std::string convertWideToNarrowString(const std::wstring& text) noexcept {
    const std::ctype<wchar_t>& facet = globalWideCtype();
    std::string result;
    result.reserve(text.size());
    for (const wchar_t character : text) {
        result.push_back(facet.narrow(character, '\0'));
    }
    return result;
}

bool convertUtf8ToMultiByte(const char* text, std::string& output) {
    // The multi-byte form here is UTF-8 itself, so the bytes pass unchanged.
    if (text == nullptr) {
        output.clear();
        return true;
    }
    output.assign(text);
    return true;
}

std::string decode_percents(const std::string& text) {
    std::string result;
    result.reserve(text.size());
    std::string::size_type position = 0;
    for (;;) {
        const std::string::size_type percent = text.find('%', position);
        if (percent == std::string::npos) {
            result.append(text, position, std::string::npos);
            return result;
        }
        result.append(text, position, percent - position);
        if (text.size() - percent - 1 < 2) {
            return std::string();
        }
        // Copied out so strtol sees exactly two characters and cannot read on
        // into the digits that follow the escape.
        const char digits[3] = {text[percent + 1], text[percent + 2], '\0'};
        char* end = nullptr;
        const long value = std::strtol(digits, &end, 16);
        result.push_back(static_cast<char>(value & 0xFF));
        if (end != digits + 2) {
            return std::string();
        }
        position = percent + 3;
    }
}

}  // namespace Utilities
}  // namespace quokka
