/*
 * Takes the wall-clock time and writes it in local time, either in a fixed RFC 3339 form or by a
 * strftime format extended with microseconds. Both forms share the conversion to local time and
 * the six-digit fraction, which strftime has no directive for.
 */
#include "EventTime.h"

#include <cstdio>
#include <ctime>
#include <vector>

namespace Fsgrab {

namespace {

std::tm LocalTime(const ReceivedTime& time) {
    std::time_t seconds = static_cast<std::time_t>(time.seconds);
    std::tm local{};
    localtime_r(&seconds, &local);
    return local;
}

// Zero padding keeps the fraction's value: 1234 microseconds must read "001234". The value has to
// stay within 0 to 999999 to give six digits.
std::string Microseconds(const ReceivedTime& time) {
    char digits[8];
    snprintf(digits, sizeof(digits), "%06d", static_cast<int>(time.microseconds));
    return digits;
}

}  // namespace

ReceivedTime TimeNow() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    ReceivedTime time;
    time.seconds = now.tv_sec;
    // Division drops the rest, so 999999999 nanoseconds give 999999 and never a full second.
    time.microseconds = static_cast<int32_t>(now.tv_nsec / 1000);
    return time;
}

std::string Rfc3339Time(const ReceivedTime& time) {
    std::tm local = LocalTime(time);
    char text[64];
    strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &local);
    const long offset = local.tm_gmtoff / 60;
    // The sign is written separately, so the hours and minutes come from the absolute value: an
    // offset of -12600 seconds is -210 minutes and reads -03:30. The remainder keeps the hours to
    // two digits, so the text fits `zone`.
    const int minutes = static_cast<int>((offset < 0 ? -offset : offset) % (24 * 60));
    char zone[8];
    snprintf(zone, sizeof(zone), "%c%02d:%02d", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
    return std::string(text) + "." + Microseconds(time) + zone;
}

std::string FormatTime(const std::string& format, const ReceivedTime& time) {
    // %f is put in before strftime sees the format; %% stays for strftime.
    std::string expanded;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '%' && i + 1 < format.size()) {
            if (format[i + 1] == 'f') {
                expanded += Microseconds(time);
            } else {
                // A directive is copied as a pair and skipped as a pair, so in "%%f" the f stays a
                // plain letter and the output is "%f".
                expanded.append(format, i, 2);
            }
            ++i;
        } else {
            expanded += format[i];
        }
    }
    if (expanded.empty()) {
        return std::string();
    }
    // strftime's 0 means both "too small" and "empty result"; a leading byte
    // that is dropped afterwards tells them apart.
    expanded.insert(0, 1, 'x');
    std::tm local = LocalTime(time);
    // The buffer grows fourfold from 256 to 65536 bytes until the text fits; a result too long
    // even for the last one comes back empty.
    for (size_t size = 256; size <= 65536; size *= 4) {
        std::vector<char> text(size);
        size_t length = strftime(text.data(), text.size(), expanded.c_str(), &local);
        if (length > 0) {
            return std::string(text.data() + 1, length - 1);
        }
    }
    return std::string();
}

}  // namespace Fsgrab
