// What the grabber's system call filter costs: a call that passes it, beside
// the same call without any filter, in the same run. The benchmarks run in
// the order they are registered, and the second puts the filter on this
// process for the rest of its life.

#include <benchmark/benchmark.h>

#include <string>
#include <sys/syscall.h>
#include <unistd.h>

#include "GrabberSystemCalls.h"
#include "SystemCallFilter.h"

namespace {

// getppid is tested late in the filter's list, so it pays about the most
// that a call of the loop pays.
void CallsWithout(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(syscall(SYS_getppid));
}

void CallsUnderTheFilter(benchmark::State& state) {
    static bool installed = [] {
        std::string error;
        return KivFileEvent::AllowOnlySystemCalls(KivFileEvent::GrabberSystemCalls(), error);
    }();
    if (!installed) {
        state.SkipWithError("the filter could not be installed");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(syscall(SYS_getppid));
}

BENCHMARK(CallsWithout);
BENCHMARK(CallsUnderTheFilter);

}  // namespace

BENCHMARK_MAIN();
