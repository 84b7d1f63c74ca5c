/*
 * Checks decoding of UTF-8 into wide strings, including malformed input, and the copying of UTF-8
 * text into an output string. A table drives both decoding overloads, and separate tests cover
 * null pointers, the special length 0, embedded zero bytes and reads at the end of a buffer. Most
 * results are compared as hex dumps, so a failure shows zeros and unprintable characters.
 */
#include "StringConversions.h"

#include <gtest/gtest.h>

#include <vector>

#include "TextBytes.h"

using quokka::Utilities::convertUtf8ToMultiByte;
using quokka::Utilities::convertUtf8ToWideString;
using TextBytes::bytes;
using TextBytes::hex;
using TextBytes::wide;

namespace {

// The input goes in as raw bytes, and what labels the failing row through SCOPED_TRACE.
struct DecodeRow {
    const char* what;
    std::string input;
    std::wstring expected;
};

// Malformed input has two outcomes here. A broken two- or three-byte sequence gives one U+003F and
// ends decoding: 61 C3 62 63 becomes 61 3F, and the final 62 63 is lost. A stray continuation
// byte, or a byte from F0 up that starts no valid sequence, gives U+0000 and decoding continues
// with the next byte.
const DecodeRow kDecodeRows[] = {
    {"empty", bytes({}), wide({})},
    {"zero byte", bytes({0x00}), wide({0})},
    {"ASCII A", bytes({0x41}), wide({0x41})},
    {"two-byte e acute", bytes({0xC3, 0xA9}), wide({0xE9})},
    {"three-byte euro", bytes({0xE2, 0x82, 0xAC}), wide({0x20AC})},
    {"last BMP value", bytes({0xEF, 0xBF, 0xBF}), wide({0xFFFF})},
    {"overlong zero is not rejected", bytes({0xC0, 0x80}), wide({0})},
    {"surrogate is not rejected", bytes({0xED, 0xA0, 0x80}), wide({0xD800})},

    {"stray continuation byte", bytes({0x80, 0x78}), wide({0, 0x78})},
    {"run of stray continuation bytes", bytes({0xBF, 0x80, 0x41}), wide({0, 0, 0x41})},
    {"two-byte sequence broken by ASCII", bytes({0x61, 0xC3, 0x62, 0x63}), wide({0x61, 0x3F})},
    {"three-byte sequence cut off", bytes({0x61, 0xE2, 0x82}), wide({0x61, 0x3F})},
    {"two-byte lead at the end", bytes({0x61, 0xC3}), wide({0x61, 0x3F})},
    {"broken sequence stops before a valid one", bytes({0xE2, 0x41, 0xC3, 0xA9}), wide({0x3F})},
    {"lead byte breaks a sequence", bytes({0xC3, 0xC3, 0xA9}), wide({0x3F})},

    // Complete four-byte sequences in U+10000..U+10FFFF.
    {"emoji", bytes({0xF0, 0x9F, 0x98, 0x80}), wide({0x1F600})},
    {"first supplementary value", bytes({0xF0, 0x90, 0x80, 0x80}), wide({0x10000})},
    {"last code point", bytes({0xF4, 0x8F, 0xBF, 0xBF}), wide({0x10FFFF})},
    {"emoji between letters", bytes({0x61, 0xF0, 0x9F, 0x98, 0x80, 0x62}), wide({0x61, 0x1F600, 0x62})},

    // Anything else starting F0..FF: one U+0000 per byte, and decoding goes on.
    {"past the last code point", bytes({0xF4, 0x90, 0x80, 0x80}), wide({0, 0, 0, 0})},
    {"overlong four-byte zero", bytes({0xF0, 0x80, 0x80, 0x80}), wide({0, 0, 0, 0})},
    {"overlong four-byte BMP value", bytes({0xF0, 0x8F, 0xBF, 0xBF}), wide({0, 0, 0, 0})},
    {"lead F5", bytes({0xF5, 0x80, 0x80, 0x80}), wide({0, 0, 0, 0})},
    {"lead F8 alone", bytes({0xF8, 0x41}), wide({0, 0x41})},
    {"lead FF alone", bytes({0xFF}), wide({0})},
    {"four-byte sequence cut off", bytes({0xF0, 0x9F, 0x98}), wide({0, 0, 0})},
    {"four-byte sequence broken by ASCII", bytes({0xF0, 0x9F, 0x41}), wide({0, 0, 0x41})},
    {"four-byte lead before a two-byte sequence", bytes({0xF0, 0xC3, 0xA9}), wide({0, 0xE9})},
    {"five continuation bytes after F0", bytes({0xF0, 0x9F, 0x98, 0x80, 0x80}), wide({0x1F600, 0})},
};

TEST(Utf8ToWide, DecodesAsTheTableSays) {
    for (const DecodeRow& row : kDecodeRows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(hex(convertUtf8ToWideString(row.input)), hex(row.expected));
        // The pointer overload takes length 0 as a request to measure, not as empty text, so the
        // empty row goes through the string overload only.
        if (!row.input.empty()) {
            EXPECT_EQ(hex(convertUtf8ToWideString(row.input.data(), row.input.size())), hex(row.expected));
        }
    }
}

TEST(Utf8ToWide, NullPointerGivesEmptyString) {
    EXPECT_EQ(convertUtf8ToWideString(nullptr, 0), L"");
    // A nonzero length must not make the converter read through the null pointer.
    EXPECT_EQ(convertUtf8ToWideString(nullptr, 3), L"");
}

TEST(Utf8ToWide, LengthsAndZeroBytes) {
    // The zero escape also ends the hex escape before it; a b placed directly after \xA9 would be
    // read as another hex digit.
    const char text[] = "a\xC3\xA9\0b";  // five bytes plus the terminator
    // Length 0 measures up to the first zero byte.
    EXPECT_EQ(hex(convertUtf8ToWideString(text, 0)), hex(wide({0x61, 0xE9})));
    // An explicit length decodes exactly that many bytes, zero bytes included.
    EXPECT_EQ(hex(convertUtf8ToWideString(text, 5)), hex(wide({0x61, 0xE9, 0, 0x62})));
    // Length 1 stops before C3, so no replacement character appears.
    EXPECT_EQ(hex(convertUtf8ToWideString(text, 1)), hex(wide({0x61})));
    // A length that ends inside a sequence cuts it off.
    EXPECT_EQ(hex(convertUtf8ToWideString(text, 2)), hex(wide({0x61, 0x3F})));
    // The string overload keeps every byte.
    EXPECT_EQ(hex(convertUtf8ToWideString(std::string(text, 5))), hex(wide({0x61, 0xE9, 0, 0x62})));
}

TEST(Utf8ToWide, NeverReadsPastTheGivenLength) {
    // The bytes after the length would complete each sequence; they must not.
    const std::string emoji = bytes({0xF0, 0x9F, 0x98, 0x80});
    // With three bytes visible, F0, 9F and 98 each become U+0000. A result of U+1F600 would mean
    // the fourth byte had been read.
    EXPECT_EQ(hex(convertUtf8ToWideString(emoji.data(), 3)), hex(wide({0, 0, 0})));
    const std::string euro = bytes({0xE2, 0x82, 0xAC});
    EXPECT_EQ(hex(convertUtf8ToWideString(euro.data(), 2)), hex(wide({0x3F})));
    // Exactly sized heap blocks, so AddressSanitizer sees any read past the end.
    for (const std::string& cutOff : {bytes({0xF0, 0x9F, 0x98}), bytes({0xF4}), bytes({0xE2, 0x82})}) {
        // A std::string keeps a terminator after its data, which would hide a one-byte overrun;
        // the vector holds the bytes alone.
        const std::vector<char> exact(cutOff.begin(), cutOff.end());
        // Every cut-off sequence still yields at least one replacement character, so an empty
        // result is wrong. The main point of the call is which bytes it touches.
        EXPECT_FALSE(convertUtf8ToWideString(exact.data(), exact.size()).empty()) << hex(cutOff);
    }
}

TEST(Utf8ToMultiByte, ReplacesOutputWithTextUpToFirstZero) {
    // Longer than any result below, so leftover text would show if the output were appended to or
    // only partly overwritten.
    std::string output = "previous content that is longer";
    EXPECT_TRUE(convertUtf8ToMultiByte("caf\xC3\xA9", output));
    EXPECT_EQ(hex(output), hex(bytes({0x63, 0x61, 0x66, 0xC3, 0xA9})));

    // Only a pointer is passed, without a length, so the text ends at the embedded zero and cd is
    // not copied.
    const char withZero[] = "ab\0cd";
    EXPECT_TRUE(convertUtf8ToMultiByte(withZero, output));
    EXPECT_EQ(output, "ab");

    EXPECT_TRUE(convertUtf8ToMultiByte("", output));
    EXPECT_EQ(output, "");
}

TEST(Utf8ToMultiByte, NullPointerLeavesOutputEmpty) {
    std::string output = "stale";
    // Null counts as success, yet the old content must still be cleared.
    EXPECT_TRUE(convertUtf8ToMultiByte(nullptr, output));
    EXPECT_EQ(output, "");
}

}  // namespace
