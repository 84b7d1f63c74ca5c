#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

// What a test can be sure of about its own changes while the rest of the
// machine writes to the same filesystems: a reader of a whole filesystem may
// fall behind and lose events, but never without saying so. The lines are the
// test's own, rendered as it likes; other processes' lines are left out.
namespace KivTest {

inline std::string JoinLines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += "\n  " + line;
    return text.empty() ? " (none)" : text;
}

// Every expected line in order and nothing else; after a reported loss, some
// of them, still in order and with nothing else among them.
inline ::testing::AssertionResult OwnLinesInOrder(const std::vector<std::string>& got,
                                                  const std::vector<std::string>& expected, bool lossReported) {
    if (got == expected) return ::testing::AssertionSuccess();
    if (lossReported) {
        // A subsequence: each line found after the one before it.
        auto at = expected.begin();
        bool fits = true;
        for (const std::string& line : got) {
            at = std::find(at, expected.end(), line);
            if (at == expected.end()) {
                fits = false;
                break;
            }
            ++at;
        }
        if (fits) return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << (lossReported ? "after a reported loss, " : "with no loss reported, ")
                                         << "got:" << JoinLines(got) << "\nexpected"
                                         << (lossReported ? " in order, some of:" : ":") << JoinLines(expected);
}

// As OwnLinesInOrder for changes whose order is not fixed: the same lines as
// expected, or after a reported loss, some of them.
inline ::testing::AssertionResult OwnLinesAsSet(std::vector<std::string> got, std::vector<std::string> expected,
                                                bool lossReported) {
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    if (got == expected || (lossReported && std::includes(expected.begin(), expected.end(), got.begin(), got.end())))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << (lossReported ? "after a reported loss, " : "with no loss reported, ")
                                         << "got:" << JoinLines(got) << "\nexpected"
                                         << (lossReported ? " some of:" : ":") << JoinLines(expected);
}

}  // namespace KivTest
