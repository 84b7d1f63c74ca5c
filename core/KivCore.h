#pragma once

namespace KivCore {

// Reserved for a report's time; reports pass null, so it carries nothing yet.
struct TimeStamp {};

// Receives every report of the pipe library: level (1 error, 5 information),
// code (errno or the value the report names), category, message, source file,
// line, function name and time stamp (always null).
typedef void (*LogHandler)(int level, int code, const char* category, const char* message, const char* file, int line,
                           const char* function, TimeStamp* timeStamp);

// The process-wide hook; reports are made only while it is set. A program that
// needs its handler from the first instruction on defines this variable itself
// with a constant initialiser; the linker then leaves the library's null default out.
extern LogHandler pGlobalLogHandler;

}  // namespace KivCore
