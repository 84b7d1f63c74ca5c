/*
 * Prints the message as an argument to a fixed format, so percent signs in it stay plain text.
 */
#include "GrabberLogHandler.h"

#include <cstdio>

void FSEventGrabberLogHandler(int level, int /*code*/, const char* /*category*/, const char* message,
                              const char* /*file*/, int /*line*/, const char* /*function*/,
                              KivCore::TimeStamp* /*timeStamp*/) {
    fprintf(level <= 1 ? stdout : stderr, "%s\n", message);
}
