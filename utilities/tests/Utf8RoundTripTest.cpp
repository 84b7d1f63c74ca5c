/*
 * Turns lists of code points into UTF-8 with a local encoder, decodes that text, compares every
 * character with its code point, then encodes the result and compares every byte. Because the
 * expected text does not come from the converters, a mistake shared by both directions cannot
 * cancel itself out. One test sweeps the whole range in order, the other mixes short random texts.
 * Both need a wchar_t wide enough to hold U+10FFFF in one element.
 */
#include "StringConversions.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

using quokka::Utilities::convertUtf8ToWideString;
using quokka::Utilities::convertWideToUtf8String;

namespace {

// Writes the standard UTF-8 form of a Unicode scalar value; the texts built
// from it are valid UTF-8 by construction.
void appendUtf8(unsigned long codePoint, std::string& out) {
    if (codePoint < 0x80) {
        out.push_back(static_cast<char>(codePoint));
    } else if (codePoint < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else if (codePoint < 0x10000) {
        // For U+20AC: 0x20AC >> 12 is 2, giving E2; the middle six bits are 2, giving 82; the low
        // six are 0x2C, giving AC.
        out.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    }
}

// Surrogates are code points but not scalar values, so both tests skip them before calling
// appendUtf8.
bool isSurrogate(unsigned long codePoint) {
    return codePoint >= 0xD800 && codePoint <= 0xDFFF;
}

// Reports the first differing position rather than two megabyte-long strings.
void expectRoundTrip(const std::vector<unsigned long>& codePoints) {
    std::string text;
    for (const unsigned long codePoint : codePoints) {
        appendUtf8(codePoint, text);
    }
    const std::wstring decoded = convertUtf8ToWideString(text);
    // The sizes must match before the loop indexes decoded by positions of codePoints.
    ASSERT_EQ(decoded.size(), codePoints.size());
    for (std::size_t i = 0; i < codePoints.size(); ++i) {
        ASSERT_EQ(static_cast<unsigned long>(decoded[i]), codePoints[i]) << "at character " << i;
    }
    const std::string encoded = convertWideToUtf8String(decoded);
    ASSERT_EQ(encoded.size(), text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        ASSERT_EQ(encoded[i], text[i]) << "at byte " << i;
    }
}

TEST(Utf8RoundTrip, EveryScalarValueComesBackByteForByte) {
    std::vector<unsigned long> all;
    // Starts at U+0000, so the text also begins with a zero byte that must survive.
    for (unsigned long codePoint = 0; codePoint <= 0x10FFFF; ++codePoint) {
        if (!isSurrogate(codePoint)) {
            all.push_back(codePoint);
        }
    }
    expectRoundTrip(all);
}

TEST(Utf8RoundTrip, RandomTextsMixingAllPlanesComeBack) {
    // Each character's plane is drawn first so the one-, two-, three- and
    // four-byte forms are equally common and meet each other in every order.
    std::mt19937 random(20261221);
    const unsigned long ranges[][2] = {{0x0, 0x7F}, {0x80, 0x7FF}, {0x800, 0xFFFF}, {0x10000, 0x10FFFF}};
    std::uniform_int_distribution<int> pickRange(0, 3);
    std::uniform_int_distribution<std::size_t> pickLength(0, 64);
    for (int text = 0; text < 2000; ++text) {
        std::vector<unsigned long> codePoints(pickLength(random));
        for (unsigned long& codePoint : codePoints) {
            const auto& range = ranges[pickRange(random)];
            do {
                // A surrogate is redrawn from the same range, which keeps the four lengths equally
                // likely.
                codePoint = std::uniform_int_distribution<unsigned long>(range[0], range[1])(random);
            } while (isSurrogate(codePoint));
        }
        SCOPED_TRACE("text " + std::to_string(text));
        expectRoundTrip(codePoints);
        // A failed ASSERT leaves only expectRoundTrip, so the loop has to stop itself here.
        if (testing::Test::HasFatalFailure()) {
            return;
        }
    }
}

}  // namespace
