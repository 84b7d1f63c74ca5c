/*
 * Checks encoding of wide strings into UTF-8, with a table run through the string and pointer
 * overloads and separate tests for null pointers and lengths. Each element is encoded on its own:
 * surrogates are not paired, and values above U+10FFFF produce no bytes. The negative rows rely on
 * a signed 32-bit wchar_t.
 */
#include "StringConversions.h"

#include <gtest/gtest.h>

#include <climits>

#include "TextBytes.h"

using quokka::Utilities::convertWideToUtf8String;
using TextBytes::bytes;
using TextBytes::hex;
using TextBytes::wide;

namespace {

// An empty expected string stands for a dropped character as well as for empty input.
struct EncodeRow {
    const char* what;
    std::wstring input;
    std::string expected;
};

// Every row goes through both overloads, which must agree byte for byte.
const EncodeRow kEncodeRows[] = {
    {"empty", wide({}), bytes({})},
    {"zero character", wide({0}), bytes({0x00})},
    {"ASCII A", wide({0x41}), bytes({0x41})},
    {"last one-byte value", wide({0x7F}), bytes({0x7F})},
    {"first two-byte value", wide({0x80}), bytes({0xC2, 0x80})},
    {"e acute", wide({0xE9}), bytes({0xC3, 0xA9})},
    {"last two-byte value", wide({0x7FF}), bytes({0xDF, 0xBF})},
    {"first three-byte value", wide({0x800}), bytes({0xE0, 0xA0, 0x80})},
    {"euro sign", wide({0x20AC}), bytes({0xE2, 0x82, 0xAC})},
    {"last BMP value", wide({0xFFFF}), bytes({0xEF, 0xBF, 0xBF})},
    {"lone high surrogate", wide({0xD800}), bytes({0xED, 0xA0, 0x80})},
    {"lone low surrogate", wide({0xDFFF}), bytes({0xED, 0xBF, 0xBF})},
    {"surrogate pair is not combined", wide({0xD83D, 0xDE00}), bytes({0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80})},
    {"first supplementary value", wide({0x10000}), bytes({0xF0, 0x90, 0x80, 0x80})},
    {"emoji", wide({0x1F600}), bytes({0xF0, 0x9F, 0x98, 0x80})},
    {"last code point", wide({0x10FFFF}), bytes({0xF4, 0x8F, 0xBF, 0xBF})},
    {"emoji between letters", wide({0x61, 0x1F600, 0x62}), bytes({0x61, 0xF0, 0x9F, 0x98, 0x80, 0x62})},
    {"past the last code point is dropped", wide({0x110000}), bytes({})},
    {"largest value is dropped", wide({INT_MAX}), bytes({})},
    {"dropped value leaves its neighbours", wide({0x61, 0x110000, 0x62}), bytes({0x61, 0x62})},
    {"minus one keeps low seven bits", wide({-1}), bytes({0x7F})},
    {"minus two keeps low seven bits", wide({-2}), bytes({0x7E})},
    {"minus 128 keeps low seven bits", wide({-128}), bytes({0x00})},
    {"most negative value", wide({INT_MIN}), bytes({0x00})},
    {"negative with surrogate-like low bits", wide({static_cast<long>(INT_MIN) + 0xD800}), bytes({0x00})},
    {"mixed lengths in order", wide({0x24, 0xA2, 0x20AC, 0x10348}),
     bytes({0x24, 0xC2, 0xA2, 0xE2, 0x82, 0xAC, 0xF0, 0x90, 0x8D, 0x88})},
};

TEST(WideToUtf8, EncodesEachCharacterAsTheTableSays) {
    for (const EncodeRow& row : kEncodeRows) {
        SCOPED_TRACE(row.what);
        // Negative values become one byte made of their low seven bits: -2 is 0xFFFFFFFE, and
        // masking with 0x7F leaves 7E. For -128 those bits are all zero, so the result is a zero
        // byte rather than nothing.
        EXPECT_EQ(hex(convertWideToUtf8String(row.input)), hex(row.expected));
        // The empty row passes length 0, which makes this overload measure; it finds the
        // terminator of the wstring at once and returns nothing.
        EXPECT_EQ(hex(convertWideToUtf8String(row.input.data(), row.input.size())), hex(row.expected));
    }
}

TEST(WideToUtf8, NullPointerGivesEmptyString) {
    EXPECT_EQ(convertWideToUtf8String(nullptr, 0), "");
    // The length 5 must be ignored when there is no text to read.
    EXPECT_EQ(convertWideToUtf8String(nullptr, 5), "");
}

TEST(WideToUtf8, PointerLengthZeroMeasuresUpToFirstZero) {
    // The b after the first zero would appear in the output if measuring went too far.
    const wchar_t text[] = {L'a', 0xE9, L'\0', L'b', L'\0'};
    EXPECT_EQ(hex(convertWideToUtf8String(text, 0)), hex(bytes({0x61, 0xC3, 0xA9})));
    const wchar_t empty[] = {L'\0'};
    EXPECT_EQ(convertWideToUtf8String(empty, 0), "");
}

TEST(WideToUtf8, ExplicitLengthGoesOnPastZeroCharacters) {
    // There is no terminator after c, so the explicit length alone bounds the read; 4 leaves c
    // out.
    const wchar_t text[] = {L'a', L'\0', L'\0', L'b', L'c'};
    EXPECT_EQ(hex(convertWideToUtf8String(text, 4)), hex(bytes({0x61, 0x00, 0x00, 0x62})));
    // The count is needed because constructing from the pointer alone would stop after a.
    const std::wstring withZeros(text, 5);
    EXPECT_EQ(hex(convertWideToUtf8String(withZeros)), hex(bytes({0x61, 0x00, 0x00, 0x62, 0x63})));
}

}  // namespace
