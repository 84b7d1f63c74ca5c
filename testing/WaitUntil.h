#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace KivTest {

// Polls `ready` every millisecond for at most five seconds, so that a wait for
// something that never comes ends; the caller turns a false into a failure
// that names what it waited for.
inline bool WaitUntil(const std::function<bool()>& ready) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace KivTest
