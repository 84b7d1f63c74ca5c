#pragma once

#include <poll.h>

#include <chrono>
#include <string>
#include <vector>

#include "GrabberClient.h"

namespace KivTest {

// Reads the grabber's standard output until the line `wanted` comes, within
// `seconds`; the grabber prints such a line once it has carried out a control
// message, and all that came before it. False when it never came or the
// output ended.
inline bool WaitForOutputLine(KivFileEvent::GrabberClient& client, const std::string& wanted, int seconds = 10) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd entry{client.OutputFd(), POLLIN, 0};
        if (entry.fd < 0) return false;
        if (poll(&entry, 1, 100) != 1) continue;
        for (const std::string& line : client.ReadOutputLines())
            if (line == wanted) return true;
    }
    return false;
}

}  // namespace KivTest
