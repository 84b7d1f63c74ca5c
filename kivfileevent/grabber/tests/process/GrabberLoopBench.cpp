// Figures for the grabber's loop as a process, driven through the pipe-fed
// device: the cost of one turn for a control message next to a bare pipe
// round trip; how long a lone record takes to come back as its event; record
// throughput by batch size (one device read and one decoder call per batch),
// with the grabber's wake-ups per record; and how soon the grabber ends after
// its parent, with and without the parent's process descriptor.
//
// With this device one read takes one written batch, so the millisecond the
// loop leaves the device alone after a read of several records shows here as
// a pause per batch; the kernel's queue goes on filling meanwhile.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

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

// Voluntary context switches of a process so far: each is one block in a wait.
long WakeUps(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
    }
    return -1;
}

double Percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(fraction * static_cast<double>(values.size() - 1))];
}

// From writing a one-record batch to reading its event, each after the last
// has come back and a pause of two milliseconds.
void LoneRecordMicros(int rounds, double& p50, double& p99) {
    GrabberUnderTest grabber;
    std::vector<double> micros;
    if (grabber.Started() && grabber.SendControl(1, L"/bench/watched", false, 1) && grabber.SendControl(4) &&
        grabber.Sync()) {
        const std::string batch = PipeDeviceBatch(PathRecord(FSE_CREATE_FILE, "/bench/watched/file"));
        std::string event;
        for (int i = 0; i < rounds; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            const auto start = Clock::now();
            if (!grabber.WriteRecords(batch) || !grabber.NextEvent(event)) break;
            micros.push_back(SecondsSince(start) * 1e6);
        }
        grabber.SendControl(0);
        grabber.WaitForExit();
    }
    p50 = Percentile(micros, 0.5);
    p99 = Percentile(micros, 0.99);
}

// Records per second from the first batch written to the last event read, a
// writer keeping the device's pipe full meanwhile; and the grabber's wake-ups
// per record.
double RecordsPerSecond(int perBatch, int total, double& wakeUpsPerRecord) {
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
    const long wakeUpsBefore = WakeUps(grabber.pid);
    std::string event;
    const auto start = Clock::now();
    std::thread writer([&] {
        for (int sent = 0; sent < total; sent += perBatch) {
            if (!grabber.WriteRecords(batch)) return;
        }
    });
    int received = 0;
    while (received < total && grabber.NextEvent(event)) ++received;
    const double seconds = SecondsSince(start);
    writer.join();
    wakeUpsPerRecord = static_cast<double>(WakeUps(grabber.pid) - wakeUpsBefore) / total;
    grabber.SendControl(0);
    grabber.WaitForExit();
    return received == total ? total / seconds : -1;
}

// From killing the grabber's parent to the grabber's end, in milliseconds.
void ParentEndToExitMillis(bool withoutProcessDescriptors, int rounds, double& p50, double& worst) {
    std::vector<double> millis;
    for (int i = 0; i < rounds; ++i) {
        LaunchOptions options;
        options.parent = ParentSetup::Intermediate;
        options.withoutProcessDescriptors = withoutProcessDescriptors;
        GrabberUnderTest grabber(options);
        if (!grabber.Started() || !grabber.SendControl(4) || !grabber.Sync() || !grabber.WaitUntilPolling()) break;
        const auto start = Clock::now();
        grabber.KillParent();
        // Looked at every 100 microseconds, which is the figure's resolution;
        // left unreaped for WaitForExit.
        for (;;) {
            siginfo_t info{};
            if (waitid(P_PID, static_cast<id_t>(grabber.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
                info.si_pid == grabber.pid || SecondsSince(start) > 5) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        millis.push_back(SecondsSince(start) * 1e3);
        grabber.WaitForExit();
    }
    p50 = Percentile(millis, 0.5);
    worst = Percentile(millis, 1.0);
}

}  // namespace

int main() {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const int rounds = 5000;
    const std::string chunk = Chunk(ControlText(77));
    printf("control message round trip (%d rounds, %zu-byte chunk)\n", rounds, chunk.size());
    printf("  bare pipe echo process : %8.1f us\n", BarePipeRoundTripMicros(rounds, chunk, "- received msg -- 77\n"));
    printf("  grabber turn           : %8.1f us\n", GrabberRoundTripMicros(rounds));

    double p50 = 0, p99 = 0;
    LoneRecordMicros(1000, p50, p99);
    printf("a lone record back as its event, 2 ms apart (1000 records)\n");
    printf("  p50 %8.1f us   p99 %8.1f us\n", p50, p99);

    const int total = 65536;
    printf("create records forwarded as file events (%d records, the device's pipe kept full)\n", total);
    for (int perBatch : {1, 16, 256, 4096}) {
        double wakeUps = 0;
        const double rate = RecordsPerSecond(perBatch, total, wakeUps);
        printf("  %5d records per read : %10.0f records/s  %6.3f wake-ups per record\n", perBatch, rate, wakeUps);
    }

    printf("from the parent's end to the grabber's (20 runs each)\n");
    for (bool without : {false, true}) {
        double worst = 0;
        ParentEndToExitMillis(without, 20, p50, worst);
        printf("  %-34s p50 %6.1f ms   worst %6.1f ms\n",
               without ? "without process descriptors" : "through the parent's pidfd", p50, worst);
    }
    return 0;
}
