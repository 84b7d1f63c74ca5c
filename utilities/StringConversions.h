#pragma once

#include <string>

// Free text conversions. None keeps state or reports errors: malformed input
// has a fixed outcome.
namespace quokka {
namespace Utilities {

// Wide characters (one code point each) to UTF-8. A null pointer gives an
// empty string; length 0 means "up to the first zero character". Nothing is
// validated: surrogates are encoded as they are, negative values keep their
// low seven bits, values above U+10FFFF are dropped.
std::string convertWideToUtf8String(const wchar_t* text, unsigned long length) noexcept;
std::string convertWideToUtf8String(const std::wstring& text) noexcept;

// UTF-8 to wide characters. A null pointer gives an empty string; length 0
// means "up to the first zero byte". A stray continuation byte, or a byte
// F0..FF that does not open a complete sequence for U+10000..U+10FFFF, gives
// U+0000; a broken or cut-off two- or three-byte sequence gives one '?' and
// ends the result there.
std::wstring convertUtf8ToWideString(const char* text, unsigned long length) noexcept;
std::wstring convertUtf8ToWideString(const std::string& text) noexcept;

// One wide character per byte, through the global locale's ctype<wchar_t>.
std::wstring convertNarrowToWideString(const std::string& text) noexcept;
std::wstring convertNarrowToWideString(const char* text) noexcept;

// One byte per wide character through the global locale; unrepresentable ones become 0.
std::string convertWideToNarrowString(const std::wstring& text) noexcept;

// Replaces `output` with the bytes of `text` up to its first zero byte (a null
// `text` leaves it empty); always true.
bool convertUtf8ToMultiByte(const char* text, std::string& output);

// Decodes %XX escapes; a malformed or cut-off escape gives an empty string.
std::string decode_percents(const std::string& text);

}  // namespace Utilities
}  // namespace quokka
