// Codec: our writer and reader against Boost's text archives on the same
// messages and streams. Channel: SendMsg + GetMsg over a real pipe against
// the same system calls on chunks encoded beforehand, and a burst sent as one
// batch and read ahead, per message.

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

// The floor: the system calls the channel makes for the same chunks, nothing
// else. A chunk leaves in one write; the reader takes its tag, its length and
// its payload with one read each.
void SystemCallFloor(benchmark::State& state) {
    const std::string text = Encode(Sample(static_cast<int>(state.range(0))));
    const uint32_t tag = 0xF6B4065D;
    std::vector<std::string> chunks;
    for (std::size_t at = 0; at < text.size(); at += 4096) {
        const std::string piece = text.substr(at, 4096);
        const int64_t length = static_cast<int64_t>(piece.size());
        std::string chunk(12, '\0');
        std::memcpy(&chunk[0], &tag, 4);
        std::memcpy(&chunk[4], &length, 8);
        chunks.push_back(chunk + piece);
    }
    ProcessPipe::PipePair pipe;
    char buffer[4096];
    for (auto _ : state) {
        bool ok = true;
        for (const std::string& chunk : chunks) {
            ok &= write(pipe.writeFd, chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size());
        }
        for (const std::string& chunk : chunks) {
            // The channel looks whether a closing newline in a chunk of its own
            // has arrived before it takes it; that look is one of its calls.
            if (chunks.size() > 1 && &chunk == &chunks.back() && chunk.size() == 13) {
                pollfd ready = {pipe.readFd, POLLIN, 0};
                ok &= poll(&ready, 1, 0) == 1;
            }
            uint32_t readTag = 0;
            int64_t length = 0;
            ok &= read(pipe.readFd, &readTag, 4) == 4;
            ok &= read(pipe.readFd, &length, 8) == 8;
            ok &= read(pipe.readFd, buffer, chunk.size() - 12) == static_cast<ssize_t>(chunk.size() - 12);
        }
        if (!ok) {
            state.SkipWithError("pipe failed");
            break;
        }
        benchmark::DoNotOptimize(buffer);
    }
    Label(state);
}

// A burst as the grabber sends it and the client reads it: the messages of
// one batch leave in one write, and one read ahead takes them all.
void ChannelBatchReadAhead(benchmark::State& state) {
    const FSGrabMsg msg = Sample(static_cast<int>(state.range(0)));
    const int perBatch = static_cast<int>(state.range(1));
    ProcessPipe::PipePair pipe;
    ProcessPipe::PipePair none(-1, -1);
    none.valid = false;
    MsgComm sender(none, pipe);
    MsgComm receiver(pipe, none, MsgComm::Reading::ReadAhead);
    FSGrabMsg received;
    for (auto _ : state) {
        sender.BeginBatch();
        for (int i = 0; i < perBatch; ++i) sender.SendMsg(msg);
        if (sender.EndBatch() != static_cast<std::size_t>(perBatch)) {
            state.SkipWithError("batch failed");
            break;
        }
        for (int i = 0; i < perBatch; ++i) {
            if (!receiver.GetMsg(received)) {
                state.SkipWithError("channel failed");
                break;
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * perBatch);
    Label(state);
}

BENCHMARK(ChannelSendGet)->Arg(0)->Arg(1)->ComputeStatistics("min", Fastest);
BENCHMARK(SystemCallFloor)->Arg(0)->Arg(1)->ComputeStatistics("min", Fastest);
BENCHMARK(ChannelBatchReadAhead)->Args({0, 1})->Args({0, 64})->ComputeStatistics("min", Fastest);

}  // namespace

BENCHMARK_MAIN();
