/*
 * Looks every path up with stat on each call and compares the answer with the one remembered from
 * the call before, reporting only the change from there to gone.
 */
#include "WatchPresence.h"

#include <sys/stat.h>

namespace Fsgrab {

WatchPresence::WatchPresence(const std::vector<std::string>& directories)
    : directories_(directories), gone_(directories.size(), false) {}

std::vector<std::string> WatchPresence::NewlyGone() {
    std::vector<std::string> newlyGone;
    for (size_t i = 0; i < directories_.size(); ++i) {
        struct stat info;
        const bool there = stat(directories_[i].c_str(), &info) == 0 && S_ISDIR(info.st_mode);
        if (!there && !gone_[i]) {
            newlyGone.push_back(directories_[i]);
        }
        // Updated both ways, so a directory that returned can be reported again.
        gone_[i] = !there;
    }
    return newlyGone;
}

}  // namespace Fsgrab
