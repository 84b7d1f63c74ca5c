// Costs of the pipe library against the floor of the same system calls.
// Each pair of benchmarks moves the same bytes through one pipe in this
// process: the library form first, then the bare calls it stands for. The
// read-ahead pair takes 64 chunks from the pipe at once.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>
#include <boost/iostreams/stream.hpp>

#include "ProcessPipeCommunication.h"
#include "ProcessPipeLinebuffer.h"

namespace {

const uint32_t kTag = 0xF6B4065D;

// One chunk out through the sink and back in through the source.
void BM_ChunkDevices(benchmark::State& state) {
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    ProcessPipe::PipePair pair;
    ProcessPipe::PipeSink sink(pair);
    ProcessPipe::PipeSource source(pair);
    std::string payload(size, 'p');
    std::vector<char> into(size);
    for (auto _ : state) {
        sink.write(payload.data(), static_cast<std::streamsize>(size));
        benchmark::DoNotOptimize(source.read(into.data(), static_cast<std::streamsize>(size)));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// The floor: the same one write and three reads, with nothing around them.
void BM_ChunkFloor(benchmark::State& state) {
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    int fds[2];
    if (pipe(fds) != 0) return;
    std::string chunk(12 + size, 'p');
    int64_t length = static_cast<int64_t>(size);
    std::memcpy(&chunk[0], &kTag, 4);
    std::memcpy(&chunk[4], &length, 8);
    std::vector<char> into(size);
    for (auto _ : state) {
        benchmark::DoNotOptimize(write(fds[1], chunk.data(), chunk.size()));
        uint32_t tag;
        benchmark::DoNotOptimize(read(fds[0], &tag, 4));
        benchmark::DoNotOptimize(read(fds[0], &length, 8));
        benchmark::DoNotOptimize(read(fds[0], into.data(), size));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    close(fds[0]);
    close(fds[1]);
}

// Through the streams as the message channel uses them: text written and
// flushed, then read back through the stream buffer.
void BM_ChunkStreams(benchmark::State& state) {
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    ProcessPipe::PipePair pair;
    boost::iostreams::stream<ProcessPipe::PipeSink> out(pair);
    boost::iostreams::stream<ProcessPipe::PipeSource> in(pair);
    std::string payload(size, 'p');
    std::vector<char> into(size);
    for (auto _ : state) {
        out.write(payload.data(), static_cast<std::streamsize>(size));
        out.flush();
        in.read(into.data(), static_cast<std::streamsize>(size));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// 4096 bytes of 64-byte lines per read, split by the line buffer.
void BM_LinebufferGetLines(benchmark::State& state) {
    ProcessPipe::PipePair pair;
    ProcessPipe::Linebuffer lines(pair);
    std::string block;
    while (block.size() < 4096) block += std::string(63, 'l') + "\n";
    block.resize(4096);
    block[4095] = '\n';
    for (auto _ : state) {
        benchmark::DoNotOptimize(write(pair.writeFd, block.data(), block.size()));
        benchmark::DoNotOptimize(lines.GetLines());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block.size()));
}

// The floor: one read and a hand split into the same strings.
void BM_LinebufferFloor(benchmark::State& state) {
    int fds[2];
    if (pipe(fds) != 0) return;
    std::string block;
    while (block.size() < 4096) block += std::string(63, 'l') + "\n";
    block.resize(4096);
    block[4095] = '\n';
    std::vector<char> buffer(4096);
    for (auto _ : state) {
        benchmark::DoNotOptimize(write(fds[1], block.data(), block.size()));
        ssize_t got = read(fds[0], buffer.data(), buffer.size());
        std::vector<std::string> result;
        const char* start = buffer.data();
        const char* end = buffer.data() + (got > 0 ? got : 0);
        while (const char* newline = static_cast<const char*>(std::memchr(start, '\n', end - start))) {
            result.emplace_back(start, newline);
            start = newline + 1;
        }
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block.size()));
    close(fds[0]);
    close(fds[1]);
}

// 64 chunks written together, read back through a source with read-ahead.
void BM_ChunksReadAhead(benchmark::State& state) {
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    ProcessPipe::PipePair pair;
    ProcessPipe::ChunkWriter writer(pair);
    ProcessPipe::ReadAhead ahead;
    ProcessPipe::PipeSource source(pair, &ahead);
    std::string payload(size, 'p');
    std::vector<char> into(size);
    for (auto _ : state) {
        for (int i = 0; i < 64; ++i) writer.Add(payload.data(), size);
        writer.Flush();
        for (int i = 0; i < 64; ++i) {
            benchmark::DoNotOptimize(source.read(into.data(), static_cast<std::streamsize>(size)));
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 64));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 64 * size));
}

// The floor: one write of the 64 chunks, one read of all of them.
void BM_ChunksReadAheadFloor(benchmark::State& state) {
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    int fds[2];
    if (pipe(fds) != 0) return;
    std::string chunk(12 + size, 'p');
    int64_t length = static_cast<int64_t>(size);
    std::memcpy(&chunk[0], &kTag, 4);
    std::memcpy(&chunk[4], &length, 8);
    std::string all;
    for (int i = 0; i < 64; ++i) all += chunk;
    std::vector<char> into(all.size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(write(fds[1], all.data(), all.size()));
        benchmark::DoNotOptimize(read(fds[0], into.data(), into.size()));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 64));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 64 * size));
    close(fds[0]);
    close(fds[1]);
}

BENCHMARK(BM_ChunkDevices)->Arg(90)->Arg(4096);
BENCHMARK(BM_ChunkFloor)->Arg(90)->Arg(4096);
BENCHMARK(BM_ChunkStreams)->Arg(90)->Arg(4096);
BENCHMARK(BM_ChunksReadAhead)->Arg(90)->Arg(1000);
BENCHMARK(BM_ChunksReadAheadFloor)->Arg(90)->Arg(1000);
BENCHMARK(BM_LinebufferGetLines);
BENCHMARK(BM_LinebufferFloor);

}  // namespace

BENCHMARK_MAIN();
