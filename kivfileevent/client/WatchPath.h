#pragma once

#include <string>

// The path a watch is sent with. Events carry absolute, canonical paths, so
// a watch named any other way would never match one.
namespace KivFileEvent {

// `directory` made absolute (against the working directory) and canonical,
// symbolic links resolved, as realpath does. A path that does not exist yet
// keeps the part that does not, without its empty and "." components, behind
// the canonical form of the part that does. "" stays "" (the whole system),
// and so does a path with a NUL byte, which the grabber refuses as it stands.
std::string CanonicalWatchPath(const std::string& directory);

}  // namespace KivFileEvent
