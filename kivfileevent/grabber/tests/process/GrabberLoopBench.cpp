// Figures for the grabber's loop as a process, driven through the pipe-fed
// device: the cost of one turn for a control message next to a bare pipe
// round trip, and record throughput by batch size (one kernel read and one
// decoder call per batch).

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "DevicePipe.h"
#include "GrabberUnderTest.h"
#include "RecordBatch.h"

namespace {

using KivFileEvent::FSE_CREATE_FILE;
using KivFileEvent::PipeDeviceBatch;

typedef std::chrono::steady_clock Clock;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The same bytes over the same kind of pipes, to a forked process that
// answers each chunk with the same line but does nothing else.
double BarePipeRoundTripMicros(int rounds, const std::string& chunk, const std::string& line) {
    int toChild[2], fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) {
        return -1;
    }
    const pid_t child = fork();
    if (child == 0) {
        close(toChild[1]);
        close(fromChild[0]);
        std::string buffer(chunk.size(), '\0');
        for (;;) {
            size_t got = 0;
            while (got < chunk.size()) {
                const ssize_t n = read(toChild[0], &buffer[got], chunk.size() - got);
                if (n <= 0) {
                    _exit(0);
                }
                got += static_cast<size_t>(n);
            }
            if (write(fromChild[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
                _exit(1);
            }
        }
    }
    close(toChild[0]);
    close(fromChild[1]);
    char answer[256];
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        if (write(toChild[1], chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size()) ||
            read(fromChild[0], answer, sizeof answer) <= 0) {
            break;
        }
    }
    const double seconds = SecondsSince(start);
    close(toChild[1]);
    close(fromChild[0]);
    waitpid(child, nullptr, 0);
    return seconds * 1e6 / rounds;
}

double GrabberRoundTripMicros(int rounds) {
    GrabberUnderTest grabber;
    if (!grabber.Started()) {
        return -1;
    }
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        if (!grabber.Sync()) {
            return -1;
        }
    }
    const double seconds = SecondsSince(start);
    grabber.SendControl(0);
    grabber.WaitForExit();
    return seconds * 1e6 / rounds;
}

// Records per second from the first batch written to the last event read.
double RecordsPerSecond(int perBatch, int total) {
    GrabberUnderTest grabber;
    if (!grabber.Started() || !grabber.SendControl(1, L"/bench/watched", false, 1) || !grabber.SendControl(4) ||
        !grabber.Sync()) {
        return -1;
    }
    std::string records;
    for (int i = 0; i < perBatch; ++i) {
        records += PathRecord(FSE_CREATE_FILE, "/bench/watched/file" + std::to_string(i));
    }
    const std::string batch = PipeDeviceBatch(records);
    std::string event;
    const auto start = Clock::now();
    for (int sent = 0; sent < total; sent += perBatch) {
        if (!grabber.WriteRecords(batch)) {
            return -1;
        }
        for (int i = 0; i < perBatch; ++i) {
            if (!grabber.NextEvent(event)) {
                return -1;
            }
        }
    }
    const double seconds = SecondsSince(start);
    grabber.SendControl(0);
    grabber.WaitForExit();
    return total / seconds;
}

}  // namespace

int main() {
    const int rounds = 5000;
    const std::string chunk = Chunk(ControlText(77));
    printf("control message round trip (%d rounds, %zu-byte chunk)\n", rounds, chunk.size());
    printf("  bare pipe echo process : %8.1f us\n", BarePipeRoundTripMicros(rounds, chunk, "- received msg -- 77\n"));
    printf("  grabber turn           : %8.1f us\n", GrabberRoundTripMicros(rounds));

    const int total = 65536;
    printf("create records forwarded as file events (%d records)\n", total);
    for (int perBatch : {1, 16, 256, 4096}) {
        printf("  %5d records per read : %10.0f records/s\n", perBatch, RecordsPerSecond(perBatch, total));
    }
    return 0;
}
