// Feeds arbitrary bytes to the decoder as one kernel batch. Messages go through a
// real channel into a pipe that a thread empties, so sending never blocks.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

#include "EventDecoder.h"
#include "MsgComm.h"
#include "ProcessPipeCommunication.h"

namespace {

struct Setup {
    ProcessPipe::PipePair pipe;
    ProcessPipe::PipePair none{-1, -1};
    std::unique_ptr<MsgComm> channel;
    WatchList watchList;
    EventDecoder decoder;

    Setup() {
        none.valid = false;  // the decoder only sends
        channel.reset(new MsgComm(none, pipe));
        // The empty recursive watch lets every path that is not hidden match.
        const std::pair<const wchar_t*, bool> watches[] = {{L"/w", true}, {L"/n", false}, {L"", true}};
        uint64_t cookie = 1;
        for (const auto& watch : watches) {
            KivFileEvent::PathDescriptor descriptor;
            descriptor.path = watch.first;
            descriptor.recursive = watch.second;
            descriptor.cookie = cookie++;
            AddDir(watchList, descriptor);
        }
        const int readFd = pipe.readFd;
        std::thread([readFd] {
            char discard[65536];
            while (read(readFd, discard, sizeof discard) > 0) {
            }
        }).detach();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup* setup = new Setup;  // lives to the end, with the thread that reads from it
    if (size > (1u << 21)) return 0;
    const char* batch = reinterpret_cast<const char*>(data);
    const int length = static_cast<int>(size);

    // Every record walk must move forward and stay inside the batch, or report that
    // it would not; otherwise the batch walk could loop or read outside the buffer.
    int cursor = 0;
    while (cursor < length) {
        const int start = cursor;
        RecordArguments found;
        GetPath(setup->watchList, batch, length, cursor, found);
        if (cursor == -1) break;
        if (cursor <= start || cursor > length) std::abort();
    }

    // The index must give the list walk's answer for any bytes as a path.
    const std::string_view path(batch, size);
    if (FindWatch(setup->watchList, path) != FindWatchByWalk(setup->watchList.Entries(), path)) std::abort();

    SendSignal(setup->decoder, *setup->channel, setup->watchList, batch, length);
    return 0;
}
