#include "StringConversions.h"

#include <gtest/gtest.h>

#include <locale>
#include <stdexcept>

#include "TextBytes.h"

using quokka::Utilities::convertNarrowToWideString;
using quokka::Utilities::convertWideToNarrowString;
using TextBytes::bytes;
using TextBytes::hex;
using TextBytes::wide;

namespace {

// Runs each test under one named global locale and puts the previous one back.
class UnderLocale : public testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        try {
            std::locale::global(std::locale(GetParam()));
        } catch (const std::runtime_error&) {
            GTEST_SKIP() << "locale " << GetParam() << " is not installed on this machine";
        }
    }
    void TearDown() override { std::locale::global(saved_); }

private:
    std::locale saved_;
};

TEST_P(UnderLocale, AsciiWidensAndNarrowsToTheSameValues) {
    std::string narrow;
    std::wstring expected;
    for (int byte = 1; byte < 0x80; ++byte) {
        narrow.push_back(static_cast<char>(byte));
        expected.push_back(static_cast<wchar_t>(byte));
    }
    EXPECT_EQ(hex(convertNarrowToWideString(narrow)), hex(expected));
    EXPECT_EQ(hex(convertNarrowToWideString(narrow.c_str())), hex(expected));
    EXPECT_EQ(hex(convertWideToNarrowString(expected)), hex(narrow));
}

TEST_P(UnderLocale, StringOverloadsKeepZerosPointerOverloadStopsAtOne) {
    const std::string narrow("a\0b", 3);
    EXPECT_EQ(hex(convertNarrowToWideString(narrow)), hex(wide({0x61, 0, 0x62})));
    EXPECT_EQ(hex(convertNarrowToWideString(narrow.c_str())), hex(wide({0x61})));
    EXPECT_EQ(hex(convertWideToNarrowString(wide({0x61, 0, 0x62}))), hex(narrow));
    EXPECT_EQ(convertNarrowToWideString(nullptr), L"");
    EXPECT_EQ(convertNarrowToWideString(""), L"");
}

TEST_P(UnderLocale, HighBytesWidenOneCharacterEach) {
    // What a high byte becomes is the locale's business; it must never merge
    // with its neighbours (C3 A9 is not decoded as UTF-8 here).
    const std::wstring widened = convertNarrowToWideString(bytes({0x61, 0xC3, 0xA9, 0x62, 0xFF}));
    ASSERT_EQ(widened.size(), 5u) << hex(widened);
    EXPECT_EQ(widened[0], L'a');
    EXPECT_EQ(widened[3], L'b');
}

TEST_P(UnderLocale, UnrepresentableCharactersNarrowToZero) {
    // No single byte stands for these in either locale; narrowing never
    // produces a multi-byte sequence.
    EXPECT_EQ(hex(convertWideToNarrowString(wide({0x61, 0x20AC, 0x62}))), hex(bytes({0x61, 0x00, 0x62})));
    EXPECT_EQ(hex(convertWideToNarrowString(wide({0x1F600, 0xD800, -1}))), hex(bytes({0x00, 0x00, 0x00})));
}

std::string localeTestName(const testing::TestParamInfo<const char*>& locale) {
    return std::string(locale.param) == "C" ? "C" : "CUtf8";
}

INSTANTIATE_TEST_SUITE_P(Locales, UnderLocale, testing::Values("C", "C.UTF-8"), localeTestName);

// A facet with a visible mapping shows that the conversions ask the global
// locale at the moment of each call rather than a fixed or cached one.
class ShiftingCtype : public std::ctype<wchar_t> {
protected:
    wchar_t do_widen(char c) const override { return static_cast<wchar_t>(c) + 1; }
    char do_narrow(wchar_t c, char fallback) const override { return c == L'x' ? fallback : static_cast<char>(c - 1); }
};

TEST(LocaleConversion, UsesTheGlobalLocaleAtTheTimeOfTheCall) {
    const std::locale saved;
    std::locale::global(std::locale::classic());
    EXPECT_EQ(convertNarrowToWideString("ab"), L"ab");

    std::locale::global(std::locale(std::locale::classic(), new ShiftingCtype));
    EXPECT_EQ(convertNarrowToWideString("ab"), L"bc");
    EXPECT_EQ(convertNarrowToWideString(std::string("ab")), L"bc");
    // The fallback for narrowing is a zero byte.
    EXPECT_EQ(hex(convertWideToNarrowString(L"bxc")), hex(bytes({0x61, 0x00, 0x62})));

    std::locale::global(saved);
    EXPECT_EQ(convertNarrowToWideString("ab"), L"ab");
}

}  // namespace
