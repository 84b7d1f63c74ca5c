// A stand-in for the grabber that speaks its protocol and does what the test
// asks: an adddir's watch path is a command, and every control message that
// is not a command is answered with one file-event message.
//   echo           answers FileCreated with the watch and the path "echo"
//   burst N        answers N FileModified messages in one batch, paths "burst 0" ...
//   long N         answers one message whose text is exactly N bytes, then,
//                  a second later, one with the path "late"
//   say            prints two lines on standard output and one on standard error
//   last words     prints a line without newline on standard output, exits 4
//   garbage        writes bytes without chunk framing to the message pipe
//   deaf           ignores quit from now on
//   exit N         exits with status N
//   kill           kills itself with SIGKILL
// startsleep, endsleep and removedir are answered with "asleep", "awake" and
// "removed"; quit ends it with status 0. A message that cannot be read ends it
// with status 7.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "FSGrabMsg.h"
#include "MsgComm.h"
#include "ProcessPipeCommunication.h"
#include "StringConversions.h"

namespace {

size_t Digits(size_t value) {
    return std::to_string(value).size();
}

// The text of a FileCreated message with an empty watch path and a path of
// n bytes is 56 bytes for n = 0, and grows by n and by the digits of n after the first.
std::string PathForTextLength(size_t textLength) {
    for (size_t n = 0; n < textLength; ++n) {
        if (56 + n + Digits(n) - 1 == textLength) {
            return std::string(n, 'x');
        }
    }
    return std::string();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        return 1;
    }
    ProcessPipe::PipePair input(atoi(argv[1]), -1);
    ProcessPipe::PipePair output(-1, atoi(argv[2]));
    MsgComm channel(input, output);
    bool deaf = false;
    for (;;) {
        FSGrabMsg msg;
        if (!channel.GetMsg(msg)) {
            return 7;
        }
        const std::string command = quokka::Utilities::convertWideToUtf8String(msg.descriptor.path);
        auto answer = [&](KivFileEvent::EventType event, const std::string& path) {
            channel.SendMsg(FSGrabMsg(event, msg.descriptor, path, ""));
        };
        switch (msg.type) {
            case MsgType::Quit:
                if (!deaf) {
                    return 0;
                }
                continue;
            case MsgType::StartSleep:
                answer(KivFileEvent::FileCreated, "asleep");
                continue;
            case MsgType::EndSleep:
                answer(KivFileEvent::FileCreated, "awake");
                continue;
            case MsgType::RemoveDir:
                answer(KivFileEvent::FileCreated, "removed");
                continue;
            default:
                break;
        }
        if (command == "echo") {
            answer(KivFileEvent::FileCreated, "echo");
        } else if (command.compare(0, 6, "burst ") == 0) {
            channel.BeginBatch();
            for (int i = 0; i < atoi(command.c_str() + 6); ++i) {
                answer(KivFileEvent::FileModified, "burst " + std::to_string(i));
            }
            channel.EndBatch();
        } else if (command.compare(0, 5, "long ") == 0) {
            KivFileEvent::PathDescriptor plain;
            channel.SendMsg(FSGrabMsg(KivFileEvent::FileCreated, plain,
                                      PathForTextLength(static_cast<size_t>(atol(command.c_str() + 5))), ""));
            sleep(1);
            channel.SendMsg(FSGrabMsg(KivFileEvent::FileCreated, plain, "late", ""));
        } else if (command == "say") {
            fputs("out one\nout two\n", stdout);
            fflush(stdout);
            fputs("err line\n", stderr);
        } else if (command == "last words") {
            fputs("no newline", stdout);
            fflush(stdout);
            _exit(4);
        } else if (command == "garbage") {
            const char bytes[] = "not a chunk at all";
            if (write(output.writeFd, bytes, sizeof(bytes)) < 0) {
                return 8;
            }
        } else if (command == "deaf") {
            deaf = true;
        } else if (command.compare(0, 5, "exit ") == 0) {
            _exit(atoi(command.c_str() + 5));
        } else if (command == "kill") {
            raise(SIGKILL);
        }
    }
}
