#pragma once

#include <string>

#include "FSGrabMsg.h"

// The text forms in which fsgrab prints file events. Paths are bytes as the
// kernel reported them; every function here accepts any bytes.
namespace Fsgrab {

// Well-formed UTF-8: no stray continuation bytes, overlong forms, surrogates
// or code points above U+10FFFF.
bool IsValidUtf8(const std::string& bytes);

// Makes any bytes fit on one line of valid UTF-8, reversibly: a backslash
// becomes \\, a tab, newline or carriage return \t, \n, \r, any other C0
// control or DEL \xHH, a byte that is not part of well-formed UTF-8 \xHH
// (always 80 to FF, so the two never collide), the C1 controls and the
// Unicode line and paragraph separators \uHHHH, and the space that begins a
// " -> " \x20, so that a rename line splits at its one arrow.
std::string EscapeForLine(const std::string& bytes);

// A quoted JSON string of well-formed UTF-8 in which each byte that is not
// part of a UTF-8 sequence reads U+FFFD.
std::string JsonString(const std::string& bytes);

// Standard base64 (RFC 4648, with padding).
std::string Base64(const std::string& bytes);

// One event as a human line, without its newline: "created PATH", "deleted
// PATH", "modified PATH", "renamed OLD -> NEW", "created dir PATH", "deleted
// dir PATH", "renamed dir OLD -> NEW", "events dropped"; an event kind the
// grabber is not known to send reads "event N PATH".
std::string HumanEventLine(const FSGrabMsg& msg);

// One event as a JSON object on one line, without its newline. Keys, in this
// order: "time" (`time`, when fsgrab received it), "event" (created, deleted,
// renamed, modified, dropped; "unknown" with "code" for any other kind), "kind"
// (file or dir), "path", "new_path" (renames only), "watch" (the watched
// directory, `watchedDirectory`) and "cookie". A path that is not well-formed
// UTF-8 also gets "path_base64" (or "new_path_base64") with its exact bytes. A
// dropped-events notice is just {"time":...,"event":"dropped"}. A change that a
// rescan found ends with "resync":true; the end of a rescan is
// {"time":...,"event":"resync_done"}.
std::string JsonEventLine(const FSGrabMsg& msg, const std::string& watchedDirectory, const std::string& time);

// --format FMT: false with `error` for a directive other than %e %k %p %n %w
// %T %% or a lone '%' at the end.
bool CheckEventFormat(const std::string& format, std::string& error);

// One event in a checked format: %e the event's word as in JSON, %k file or
// dir, %p and %n the paths and %w the watched directory escaped as in text
// lines, %T `time`, %% a '%'. A dropped-events notice has no kind, path or
// watch.
std::string FormattedEventLine(const std::string& format, const FSGrabMsg& msg, const std::string& watchedDirectory,
                               const std::string& time);

}  // namespace Fsgrab
