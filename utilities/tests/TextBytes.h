#pragma once

#include <cstdio>
#include <initializer_list>
#include <string>

// Test helpers: build byte and wide strings from numbers, and print them as
// hex so a failing row shows exactly which byte or character differs.
namespace TextBytes {

inline std::string bytes(std::initializer_list<int> values) {
    std::string result;
    for (const int value : values) {
        result.push_back(static_cast<char>(value));
    }
    return result;
}

inline std::wstring wide(std::initializer_list<long> values) {
    std::wstring result;
    for (const long value : values) {
        result.push_back(static_cast<wchar_t>(value));
    }
    return result;
}

inline std::string hex(const std::string& text) {
    std::string result;
    char buffer[4];
    for (const char byte : text) {
        std::snprintf(buffer, sizeof buffer, "%02X ", static_cast<unsigned char>(byte));
        result += buffer;
    }
    return result.empty() ? "(empty)" : result;
}

inline std::string hex(const std::wstring& text) {
    std::string result;
    char buffer[16];
    for (const wchar_t character : text) {
        std::snprintf(buffer, sizeof buffer, "U+%04lX ",
                      static_cast<unsigned long>(static_cast<unsigned int>(character)));
        result += buffer;
    }
    return result.empty() ? "(empty)" : result;
}

}  // namespace TextBytes
