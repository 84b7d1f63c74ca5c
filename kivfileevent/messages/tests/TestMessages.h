/*
 * Gives tests messages of a chosen encoded size and a field-by-field comparison with a readable
 * failure text. Encode produces the text by the library's own encoder, and the size helper
 * measures with it, so sizes follow the real format. The comparison works on decoded fields and
 * escapes them only when they differ.
 */
#pragma once

#include <cstdio>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "FSGrabMsg.h"
#include "MessageArchive.h"

namespace MessageTesting {

inline std::string Encode(const FSGrabMsg& msg) {
    std::string text;
    KivFileEvent::AppendMessageText(text, msg);
    return text;
}

inline std::string Printable(const std::string& bytes) {
    std::string shown;
    // Unsigned, so 0xFF prints as \xFF; a negative char would widen to eight hex digits and
    // overrun what the buffer holds. The backslash is escaped too, as \x5C, so an escape can't be
    // mistaken for literal text.
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            shown += static_cast<char>(c);
        } else {
            char escaped[8];
            snprintf(escaped, sizeof(escaped), "\\x%02X", c);
            shown += escaped;
        }
    }
    return shown;
}

inline std::string Describe(const std::wstring& text) {
    std::string shown;
    // Code values appear in decimal: L"/w" gives "U+47 U+119 ".
    for (wchar_t c : text) shown += "U+" + std::to_string(static_cast<uint32_t>(c)) + " ";
    return shown;
}

inline ::testing::AssertionResult SameMessage(const FSGrabMsg& expected, const FSGrabMsg& actual) {
    if (expected.type == actual.type && expected.event == actual.event &&
        expected.descriptor.path == actual.descriptor.path &&
        expected.descriptor.recursive == actual.descriptor.recursive &&
        expected.descriptor.cookie == actual.descriptor.cookie && expected.path == actual.path &&
        expected.newPath == actual.newPath)
        return ::testing::AssertionSuccess();
    auto describe = [](const FSGrabMsg& m) {
        return "type " + std::to_string(static_cast<int>(m.type)) + ", event " +
               std::to_string(static_cast<int>(m.event)) + ", descriptor {" + Describe(m.descriptor.path) +
               (m.descriptor.recursive ? "| recursive" : "| flat") + " | cookie " +
               std::to_string(m.descriptor.cookie) + "}, path \"" + Printable(m.path) + "\", newPath \"" +
               Printable(m.newPath) + "\"";
    };
    return ::testing::AssertionFailure() << "expected " << describe(expected) << "\n  actual " << describe(actual);
}

// A message whose text, closing newline included, is exactly `size` bytes
// (at least 56); the padding goes into `path`.
inline FSGrabMsg MessageOfTextSize(std::size_t size) {
    FSGrabMsg msg;
    msg.descriptor.path = L"/watched";
    msg.path.assign(1, 'p');
    for (int round = 0; round < 4; ++round) {
        // Signed, since a round may overshoot and have to shrink the path. Wanting 300 with 70
        // encoded adds 230 characters; the next round measures again, catching any growth beyond
        // the padding itself.
        const long long missing = static_cast<long long>(size) - static_cast<long long>(Encode(msg).size());
        if (missing == 0) break;
        msg.path.resize(static_cast<std::size_t>(static_cast<long long>(msg.path.size()) + missing), 'p');
    }
    // A miss after four rounds fails the test but still returns the message.
    EXPECT_EQ(Encode(msg).size(), size);
    return msg;
}

}  // namespace MessageTesting
