#pragma once

#include <string>

// Whether a watch's path could ever match an event. Events carry absolute,
// canonical paths of what exists, so a watch named otherwise would stay
// quiet for ever, and the parent would take the quiet for a calm tree.
namespace KivFileEvent {

// True for a path that can match ("" is "/", the whole system); false with
// `reason`, words for a person, for one that cannot: it holds a NUL byte, is
// relative, has an empty, "." or ".." component, ends in '/' without
// recursion, or names something that exists and is no directory. A path
// that does not exist yet can match once it does, and passes.
bool WatchPathCanMatch(const std::string& path, bool recursive, std::string& reason);

}  // namespace KivFileEvent
