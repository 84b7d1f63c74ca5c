#pragma once

#include <string>
#include <vector>

// Whether each watched directory is still there. Watches go by path: one
// whose directory has been moved away or deleted sees nothing until a
// directory comes back at that path.
namespace Fsgrab {

class WatchPresence {
public:
    explicit WatchPresence(const std::vector<std::string>& directories);

    // The directories that are no longer there, each named once until it has
    // come back and gone again.
    std::vector<std::string> NewlyGone();

private:
    std::vector<std::string> directories_;
    std::vector<bool> gone_;
};

}  // namespace Fsgrab
