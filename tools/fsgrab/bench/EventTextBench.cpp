// Cost of turning one event into fsgrab's line, next to the floor of
// building a line from the same bytes without looking at them.

#include <string>

#include <benchmark/benchmark.h>

#include "EventText.h"

namespace {

// Builds the message once, before the timed loop, so that only the making of the line is measured.
FSGrabMsg Event(const std::string& name) {
    KivFileEvent::PathDescriptor watch;
    watch.path = L"/home/someone/projects/watched";
    watch.recursive = true;
    watch.cookie = 1;
    return FSGrabMsg(KivFileEvent::FileModified, watch, "/home/someone/projects/watched/src/" + name, "");
}

const char* const kPlain = "module/EventDecoderTest.cpp";
// Holds a two-byte UTF-8 character, a tab, two bytes that are never valid UTF-8 and a newline, the
// cases that escaping has to look for. The space after each run of hex digits ends the escape; a
// letter from a to f there would be read as part of it.
const char* const kAwkward = "caf\xC3\xA9 tab\there \xFF\xFE line\nbreak.txt";

void Floor(benchmark::State& state, const char* name) {
    FSGrabMsg msg = Event(name);
    for (auto _ : state) {
        std::string line = "modified " + msg.path;
        benchmark::DoNotOptimize(line);
    }
}

void Human(benchmark::State& state, const char* name) {
    FSGrabMsg msg = Event(name);
    for (auto _ : state) {
        benchmark::DoNotOptimize(Fsgrab::HumanEventLine(msg));
    }
}

// Directory and time are constants, so neither the cookie lookup nor the formatting of the time is
// counted.
void Json(benchmark::State& state, const char* name) {
    FSGrabMsg msg = Event(name);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            Fsgrab::JsonEventLine(msg, "/home/someone/projects/watched", "2026-12-21T14:33:01.123456+00:00"));
    }
}

BENCHMARK_CAPTURE(Floor, plain, kPlain);
BENCHMARK_CAPTURE(Human, plain, kPlain);
BENCHMARK_CAPTURE(Json, plain, kPlain);
BENCHMARK_CAPTURE(Floor, awkward, kAwkward);
BENCHMARK_CAPTURE(Human, awkward, kAwkward);
BENCHMARK_CAPTURE(Json, awkward, kAwkward);

}  // namespace

BENCHMARK_MAIN();
