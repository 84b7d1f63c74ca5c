// Codec: our writer and reader against Boost's text archives on the same
// messages and streams. Channel: SendMsg + GetMsg over a real pipe against
// the same system calls on chunks encoded beforehand.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <poll.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>
#include <boost/serialization/string.hpp>

#include "FSGrabMsg.h"
#include "MessageArchive.h"
#include "MsgComm.h"
#include "ProcessPipeCommunication.h"

namespace {

FSGrabMsg CreatedInWatch() {
    KivFileEvent::PathDescriptor watch;
    watch.path = L"/tmp/w";
    watch.recursive = true;
    watch.cookie = 7;
    return FSGrabMsg(KivFileEvent::FileCreated, watch, "/tmp/w/a.txt", "");
}

std::string Encode(const FSGrabMsg& msg) {
    std::string text;
    KivFileEvent::AppendMessageText(text, msg);
    return text;
}

// A message whose text, newline included, is `size` bytes.
FSGrabMsg OfTextSize(std::size_t size) {
    FSGrabMsg msg = CreatedInWatch();
    for (int round = 0; round < 4; ++round) {
        const long long missing = static_cast<long long>(size) - static_cast<long long>(Encode(msg).size());
        msg.path.resize(static_cast<std::size_t>(static_cast<long long>(msg.path.size()) + missing), 'p');
    }
    return msg;
}

FSGrabMsg Sample(int which) {
    return which == 0 ? CreatedInWatch() : OfTextSize(4097);
}

void Label(benchmark::State& state) {
    state.SetLabel(std::to_string(Encode(Sample(static_cast<int>(state.range(0)))).size()) + " bytes");
}

// The machine's load swings, pipe calls most; with repetitions the fastest
// of them is the steadiest figure to compare (run with, for example,
// --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true).
double Fastest(const std::vector<double>& times) {
    return *std::min_element(times.begin(), times.end());
}

// ---- codec

void OurEncode(benchmark::State& state) {
    const FSGrabMsg msg = Sample(static_cast<int>(state.range(0)));
    std::string text;
    for (auto _ : state) {
        text.clear();
        KivFileEvent::AppendMessageText(text, msg);
        benchmark::DoNotOptimize(text.data());
    }
    Label(state);
}

void BoostEncode(benchmark::State& state) {
    const FSGrabMsg msg = Sample(static_cast<int>(state.range(0)));
    std::ostringstream out;
    for (auto _ : state) {
        out.seekp(0);
        boost::archive::text_oarchive archive(out);
        archive << msg;
    }
    Label(state);
}

void OurDecode(benchmark::State& state) {
    std::istringstream in(Encode(Sample(static_cast<int>(state.range(0)))));
    FSGrabMsg msg;
    for (auto _ : state) {
        in.clear();
        in.seekg(0);
        benchmark::DoNotOptimize(KivFileEvent::ReadMessageText(in, msg));
    }
    Label(state);
}

void BoostDecode(benchmark::State& state) {
    std::istringstream in(Encode(Sample(static_cast<int>(state.range(0)))));
    FSGrabMsg msg;
    for (auto _ : state) {
        in.clear();
        in.seekg(0);
        boost::archive::text_iarchive archive(in);
        archive >> msg;
    }
    Label(state);
}

void OurRoundTrip(benchmark::State& state) {
    const FSGrabMsg msg = Sample(static_cast<int>(state.range(0)));
    std::string text;
    std::istringstream stream;
    FSGrabMsg loaded;
    for (auto _ : state) {
        text.clear();
        KivFileEvent::AppendMessageText(text, msg);
        stream.clear();
        stream.str(text);
        benchmark::DoNotOptimize(KivFileEvent::ReadMessageText(stream, loaded));
    }
    Label(state);
}

void BoostRoundTrip(benchmark::State& state) {
    const FSGrabMsg msg = Sample(static_cast<int>(state.range(0)));
    std::stringstream stream;
    FSGrabMsg loaded;
    for (auto _ : state) {
        stream.clear();
        stream.seekp(0);
        stream.seekg(0);
        {
            boost::archive::text_oarchive out(stream);
            out << msg;
        }
        boost::archive::text_iarchive in(stream);
        in >> loaded;
    }
    Label(state);
}

BENCHMARK(OurEncode)->Arg(0)->Arg(1)->ComputeStatistics("min", Fastest);
BENCHMARK(BoostEncode)->Arg(0)->Arg(1)->ComputeStatistics("min", Fastest);
BENCHMARK(OurDecode)->Arg(0)->Arg(1)->ComputeStatistics("min", Fastest);
BENCHMARK(BoostDecode)->Arg(0)->Arg(1)->ComputeStatistics("min", Fastest);
BENCHMARK(OurRoundTrip)->Arg(0)->Arg(1)->ComputeStatistics("min", Fastest);
BENCHMARK(BoostRoundTrip)->Arg(0)->Arg(1)->ComputeStatistics("min", Fastest);

// ---- channel

void ChannelSendGet(benchmark::State& state) {
    const FSGrabMsg msg = Sample(static_cast<int>(state.range(0)));
    ProcessPipe::PipePair pipe;
    MsgComm channel(pipe, pipe);
    FSGrabMsg received;
    for (auto _ : state) {
        if (!channel.SendMsg(msg) || !channel.GetMsg(received)) {
            state.SkipWithError("channel failed");
            break;
        }
    }
    Label(state);
}

// The floor: the system calls the channel makes for the same chunks, nothing else.
void SystemCallFloor(benchmark::State& state) {
    const std::string text = Encode(Sample(static_cast<int>(state.range(0))));
    const uint32_t tag = 0xF6B4065D;
    std::vector<std::string> chunks;
    for (std::size_t at = 0; at < text.size(); at += 4096) chunks.push_back(text.substr(at, 4096));
    ProcessPipe::PipePair pipe;
    char buffer[4096];
    for (auto _ : state) {
        bool ok = true;
        for (const std::string& chunk : chunks) {
            const int64_t length = static_cast<int64_t>(chunk.size());
            ok &= write(pipe.writeFd, &tag, 4) == 4;
            ok &= write(pipe.writeFd, &length, 8) == 8;
            ok &= write(pipe.writeFd, chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size());
        }
        for (const std::string& chunk : chunks) {
            // The channel looks whether a closing newline in a chunk of its own
            // has arrived before it takes it; that look is one of its calls.
            if (chunks.size() > 1 && &chunk == &chunks.back() && chunk == "\n") {
                pollfd ready = {pipe.readFd, POLLIN, 0};
                ok &= poll(&ready, 1, 0) == 1;
            }
            uint32_t readTag = 0;
            int64_t length = 0;
            ok &= read(pipe.readFd, &readTag, 4) == 4;
            ok &= read(pipe.readFd, &length, 8) == 8;
            ok &= read(pipe.readFd, buffer, chunk.size()) == static_cast<ssize_t>(chunk.size());
        }
        if (!ok) {
            state.SkipWithError("pipe failed");
            break;
        }
        benchmark::DoNotOptimize(buffer);
    }
    Label(state);
}

BENCHMARK(ChannelSendGet)->Arg(0)->Arg(1)->ComputeStatistics("min", Fastest);
BENCHMARK(SystemCallFloor)->Arg(0)->Arg(1)->ComputeStatistics("min", Fastest);

}  // namespace

BENCHMARK_MAIN();
