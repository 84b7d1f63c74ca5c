#include "GrabberCommandLine.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// The digits of a whole number from 0 to `most`, and nothing else.
bool ReadCount(const char* text, long long most, long long& value) {
    if (*text < '0' || *text > '9') return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtoll(text, &end, 10);
    return errno == 0 && *end == '\0' && value <= most;
}

bool StartsWith(const char* word, const char* prefix, const char*& rest) {
    const size_t length = std::strlen(prefix);
    if (std::strncmp(word, prefix, length) != 0) return false;
    rest = word + length;
    return true;
}

}  // namespace

bool ReadGrabberOptions(int argc, char** argv, int& first, GrabberSettings& settings, const char*& bad) {
    first = 1;
    // Only words before the last two can be options: a descriptor number never
    // begins with two dashes, and two words always remain for them.
    for (; first < argc && std::strncmp(argv[first], "--", 2) == 0; ++first) {
        const char* value = nullptr;
        long long number = 0;
        if (StartsWith(argv[first], "--latency-us=", value) && ReadCount(value, 10 * 1000 * 1000, number)) {
            settings.latencyBoundUs = static_cast<int>(number);
        } else if (StartsWith(argv[first], "--backlog-bytes=", value) && ReadCount(value, 1LL << 40, number) &&
                   number >= 4096) {
            settings.backlogBytes = static_cast<size_t>(number);
        } else if (std::strcmp(argv[first], "--say-listening") == 0) {
            settings.sayListening = true;
        } else {
            bad = argv[first];
            return false;
        }
    }
    return true;
}
