#pragma once

#include "GrabberSettings.h"

// Options come before the two descriptor numbers, each one word:
//   --latency-us=N    GrabberSettings::latencyBoundUs
//   --backlog-bytes=N GrabberSettings::backlogBytes (at least 4096)
//   --say-listening   GrabberSettings::sayListening
// Reads them into `settings` and leaves `first` at the first word that is no
// option. False, with the offending word in `bad`, for an option it does not
// know or a value that is not a whole number in range.
bool ReadGrabberOptions(int argc, char** argv, int& first, GrabberSettings& settings, const char*& bad);
