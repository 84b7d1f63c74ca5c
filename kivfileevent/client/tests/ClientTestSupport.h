#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <poll.h>

#include "GrabberClient.h"

enum class ClientStream { Output, Error };

// Reads the grabber's standard output or error until `count` lines have come,
// the stream has ended, or five seconds have passed (so that a fault fails the
// test instead of hanging it).
inline std::vector<std::string> CollectLines(KivFileEvent::GrabberClient& client, ClientStream stream, size_t count) {
    std::vector<std::string> lines;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (lines.size() < count && std::chrono::steady_clock::now() < deadline) {
        int fd = stream == ClientStream::Output ? client.OutputFd() : client.ErrorFd();
        if (fd < 0) {
            break;
        }
        pollfd ready = {fd, POLLIN, 0};
        if (poll(&ready, 1, 100) != 1) {
            continue;
        }
        std::vector<std::string> more =
            stream == ClientStream::Output ? client.ReadOutputLines() : client.ReadErrorLines();
        lines.insert(lines.end(), more.begin(), more.end());
    }
    return lines;
}
