// Cost of matching a kernel path against the watch list, and of decoding a full
// kernel batch compared with only sending the messages it yields.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "EventDecoder.h"
#include "MsgComm.h"
#include "ProcessPipeCommunication.h"
#include "RecordBatch.h"

namespace {

// Watches /Users/u/projectN/src, every other one recursive.
WatchList MixedWatches(int count) {
    WatchList watchList;
    for (int i = 0; i < count; ++i) {
        KivFileEvent::PathDescriptor descriptor;
        descriptor.path = L"/Users/u/project" + std::to_wstring(i) + L"/src";
        descriptor.recursive = i % 2 == 0;
        descriptor.cookie = static_cast<uint64_t>(i);
        AddDir(watchList, descriptor);
    }
    return watchList;
}

// Only the last watch reports it, so a walk scans the whole list.
std::string LastWatchPath(int count) {
    return "/Users/u/project" + std::to_string(count - 1) + "/src/main.cpp";
}
const std::string NO_WATCH_PATH = "/Users/u/Library/Caches/com.example/cache.db";

// The grabber's lookup: the index, and the match copied out.
void BM_GetWatchPathLastWatch(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const WatchList watchList = MixedWatches(count);
    const std::string path = LastWatchPath(count);
    KivFileEvent::PathDescriptor found;
    for (auto _ : state) {
        benchmark::DoNotOptimize(GetWatchPath(watchList, path, found));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetWatchPathLastWatch)->Arg(1)->Arg(100)->Arg(10000)->Arg(100000);

// The same answer by the list walk.
void BM_ListWalkLastWatch(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const WatchList watchList = MixedWatches(count);
    const std::string path = LastWatchPath(count);
    for (auto _ : state) {
        benchmark::DoNotOptimize(FindWatchByWalk(watchList.Entries(), path));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ListWalkLastWatch)->Arg(1)->Arg(100)->Arg(10000)->Arg(100000);

void BM_GetWatchPathNoWatch(benchmark::State& state) {
    const WatchList watchList = MixedWatches(static_cast<int>(state.range(0)));
    KivFileEvent::PathDescriptor found;
    for (auto _ : state) {
        benchmark::DoNotOptimize(GetWatchPath(watchList, NO_WATCH_PATH, found));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetWatchPathNoWatch)->Arg(1)->Arg(100)->Arg(10000)->Arg(100000);

void BM_ListWalkNoWatch(benchmark::State& state) {
    const WatchList watchList = MixedWatches(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(FindWatchByWalk(watchList.Entries(), NO_WATCH_PATH));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ListWalkNoWatch)->Arg(1)->Arg(100)->Arg(10000)->Arg(100000);

// A channel into a pipe that a thread empties as fast as it fills.
struct DrainedChannel {
    ProcessPipe::PipePair pipe;
    ProcessPipe::PipePair none{-1, -1};
    std::unique_ptr<MsgComm> channel;
    std::thread drain;

    DrainedChannel() {
        none.valid = false;
        channel.reset(new MsgComm(none, pipe));
        const int readFd = pipe.readFd;
        drain = std::thread([readFd] {
            char discard[65536];
            while (read(readFd, discard, sizeof discard) > 0) {
            }
        });
    }
    ~DrainedChannel() {
        channel.reset();
        close(pipe.writeFd);  // ends the drain thread's reads
        pipe.writeFd = -1;
        drain.join();
    }
};

constexpr int BATCH_BYTES = 2 * 1024 * 1024;

// A full read buffer of creation records under one watch, each as the kernel
// writes it: path, device, inode, mode, owner, group, timestamp.
RecordBatch TypicalBatch(int& records) {
    RecordBatch batch;
    records = 0;
    for (;;) {
        RecordBatch next;
        next.Typical(0, "/Users/u/project0/src/module" + std::to_string(records % 97) + "/file" +
                            std::to_string(records) + ".cpp");
        if (batch.size() + next.size() > BATCH_BYTES) break;
        batch.Raw(std::string(next.bytes.begin(), next.bytes.end()));
        ++records;
    }
    return batch;
}

void BM_SendSignalTypicalBatch(benchmark::State& state) {
    int records = 0;
    const RecordBatch batch = TypicalBatch(records);
    const WatchList watchList = MixedWatches(1);
    DrainedChannel sink;
    EventDecoder decoder;
    for (auto _ : state) {
        SendSignal(decoder, *sink.channel, watchList, batch.bytes.data(), batch.size());
    }
    state.counters["records/s"] = benchmark::Counter(
        static_cast<double>(records) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["records"] = records;
}
BENCHMARK(BM_SendSignalTypicalBatch)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: the same messages, already built, only sent.
void BM_SendMsgSameMessages(benchmark::State& state) {
    int records = 0;
    TypicalBatch(records);
    const WatchList watchList = MixedWatches(1);
    KivFileEvent::PathDescriptor descriptor;
    descriptor.path = watchList.Entries()[0].path;
    descriptor.recursive = watchList.Entries()[0].recursive;
    descriptor.cookie = watchList.Entries()[0].cookie;
    std::vector<FSGrabMsg> messages;
    for (int i = 0; i < records; ++i)
        messages.emplace_back(
            KivFileEvent::FileCreated, descriptor,
            "/Users/u/project0/src/module" + std::to_string(i % 97) + "/file" + std::to_string(i) + ".cpp", "");
    DrainedChannel sink;
    for (auto _ : state) {
        for (const FSGrabMsg& msg : messages) sink.channel->SendMsg(msg);
    }
    state.counters["records/s"] = benchmark::Counter(
        static_cast<double>(records) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["records"] = records;
}
BENCHMARK(BM_SendMsgSameMessages)->Unit(benchmark::kMillisecond)->UseRealTime();

// Decoding alone, with every record outside the watches, so nothing is sent.
void BM_SendSignalNothingWatched(benchmark::State& state) {
    int records = 0;
    const RecordBatch batch = TypicalBatch(records);
    WatchList watchList;
    KivFileEvent::PathDescriptor elsewhere;
    elsewhere.path = L"/Volumes/elsewhere";
    elsewhere.recursive = true;
    AddDir(watchList, elsewhere);
    DrainedChannel sink;
    EventDecoder decoder;
    for (auto _ : state) {
        SendSignal(decoder, *sink.channel, watchList, batch.bytes.data(), batch.size());
    }
    state.counters["records/s"] = benchmark::Counter(
        static_cast<double>(records) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SendSignalNothingWatched)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
