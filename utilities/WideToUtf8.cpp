#include "StringConversions.h"

#include <cwchar>

namespace quokka {
namespace Utilities {

namespace {

// Appends the UTF-8 bytes of one code point. Nothing is validated: negative
// values keep their low seven bits, surrogates are written like any other
// three-byte value, and values beyond U+10FFFF are dropped because UTF-8 has
// no form for them.
void encodeWideInUtf8(const wchar_t& character, std::string& output) noexcept {
    // Compared as signed on purpose: every negative value lands in the first row.
    const long c = static_cast<long>(character);
    if (c <= 0x7F) {
        output.push_back(static_cast<char>(c & 0x7F));
    } else if (c <= 0x7FF) {
        output.push_back(static_cast<char>(0xC0 | ((c >> 6) & 0x1F)));
        output.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c <= 0xFFFF) {
        output.push_back(static_cast<char>(0xE0 | ((c >> 12) & 0x0F)));
        output.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        output.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c <= 0x10FFFF) {
        output.push_back(static_cast<char>(0xF0 | ((c >> 18) & 0x07)));
        output.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        output.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        output.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

}  // namespace

std::string convertWideToUtf8String(const wchar_t* text, unsigned long length) noexcept {
    std::string result;
    if (text == nullptr) {
        return result;
    }
    if (length == 0) {
        length = std::wcslen(text);
    }
    // Exact for ASCII; anything longer grows as it is appended.
    result.reserve(length);
    for (unsigned long i = 0; i < length; ++i) {
        encodeWideInUtf8(text[i], result);
    }
    return result;
}

std::string convertWideToUtf8String(const std::wstring& text) noexcept {
    std::string result;
    result.reserve(text.size());
    for (const wchar_t character : text) {
        encodeWideInUtf8(character, result);
    }
    return result;
}

}  // namespace Utilities
}  // namespace quokka
