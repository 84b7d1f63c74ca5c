// Receiving a burst of file-event messages from a child through the client,
// next to the same burst read with a bare MsgComm on the launcher's pipes
// (what the client adds: a poll per message and its look into the buffer).

#include <string>

#include <benchmark/benchmark.h>

#include "GrabberClient.h"
#include "MsgComm.h"
#include "ProcessPipeCommunication.h"

namespace {

KivFileEvent::PathDescriptor Burst(int64_t count) {
    KivFileEvent::PathDescriptor command;
    command.path = L"burst " + std::to_wstring(count);
    return command;
}

void ThroughClient(benchmark::State& state) {
    KivFileEvent::GrabberClient client;
    if (!client.Start(SCRIPTED_GRABBER)) {
        state.SkipWithError("cannot start the stand-in grabber");
        return;
    }
    for (auto _ : state) {
        client.AddWatch(Burst(state.range(0)));
        for (int64_t i = 0; i < state.range(0); ++i) {
            FSGrabMsg msg;
            if (client.WaitForMessage(msg, 5000) != KivFileEvent::MessageWait::Message) {
                state.SkipWithError("message missing");
                return;
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void ThroughBareChannel(benchmark::State& state) {
    ProcessPipe::ChildCommunication child;
    child.StartChild(SCRIPTED_GRABBER);
    child.SetupParent();
    {
        MsgComm channel(child.fromChild, child.toChild);
        for (auto _ : state) {
            FSGrabMsg command;
            command.type = MsgType::AddDir;
            command.descriptor = Burst(state.range(0));
            channel.SendMsg(command);
            for (int64_t i = 0; i < state.range(0); ++i) {
                FSGrabMsg msg;
                if (!channel.GetMsg(msg)) {
                    state.SkipWithError("message missing");
                    return;
                }
            }
        }
        FSGrabMsg quit;
        quit.type = MsgType::Quit;
        channel.SendMsg(quit);
    }
    child.WaitForChildFinished();
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(ThroughBareChannel)->Arg(1)->Arg(100);
BENCHMARK(ThroughClient)->Arg(1)->Arg(100);

}  // namespace

BENCHMARK_MAIN();
