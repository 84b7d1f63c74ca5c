#pragma once

#include "KivCore.h"

// The grabber's log hook: the message and a newline, on standard output for
// errors (level 1 or less) and on standard error for everything else. The
// other arguments are not shown.
void FSEventGrabberLogHandler(int level, int code, const char* category, const char* message, const char* file,
                              int line, const char* function, KivCore::TimeStamp* timeStamp);
