#pragma once

#include <cstdint>
#include <string>

// The time fsgrab received an event, and its two written forms.
namespace Fsgrab {

struct ReceivedTime {
    int64_t seconds = 0;  // since the epoch
    int32_t microseconds = 0;
};

// The wall clock now.
ReceivedTime TimeNow();

// RFC 3339 in local time, with microseconds and the UTC offset:
// 2024-05-01T09:30:00.123456+02:00.
std::string Rfc3339Time(const ReceivedTime& time);

// strftime(3) in local time, where %f is the microseconds (six digits).
std::string FormatTime(const std::string& format, const ReceivedTime& time);

}  // namespace Fsgrab
