#include "StringConversions.h"

#include <gtest/gtest.h>

#include "TextBytes.h"

using quokka::Utilities::decode_percents;
using TextBytes::hex;

namespace {

struct PercentRow {
    std::string input;
    std::string expected;
};

const PercentRow kPercentRows[] = {
    {"a%41b", "aAb"},
    {"%4a", "J"},
    {"%4A", "J"},
    {std::string("%00"), std::string(1, '\0')},
    {"50%25", "50%"},
    {"abc", "abc"},
    {"", ""},
    {"a+b", "a+b"},
    {"%E2%82%AC", "\xE2\x82\xAC"},
    // strtol sees exactly the two characters, not the digits after them.
    {"%412", "A2"},
    {"%41%42%43", "ABC"},
    // strtol skips leading white space and takes a sign.
    {"% A", "\x0A"},
    {"%+A", "\x0A"},
    {"%-1", "\xFF"},
    {"%-F", "\xF1"},
    // Zero bytes around escapes are ordinary characters.
    {std::string("a\0%41", 5), std::string("a\0A", 3)},
    // Malformed or cut-off escapes discard everything decoded so far.
    {"abc%", ""},
    {"abc%4", ""},
    {"%41%", ""},
    {"%G1", ""},
    {"%4G", ""},
    {"a%%41", ""},
    {"%  ", ""},
    {"%--1", ""},
    {std::string("%4\0", 3), ""},
};

TEST(PercentDecoding, DecodesAsTheTableSays) {
    for (const PercentRow& row : kPercentRows) {
        SCOPED_TRACE("input " + hex(row.input));
        EXPECT_EQ(hex(decode_percents(row.input)), hex(row.expected));
    }
}

}  // namespace
