#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "WireText.h"

// What sits on the pipe-fed device's descriptor in the grabber.
enum class DeviceSetup {
    RecordPipe,    // the read end of a pipe the test writes batches into
    Missing,       // nothing: the device cannot be opened
    NotAPipe,      // /dev/null: the device opens but refuses the clone
    DeadWriteEnd,  // the write end of a pipe without reader: poll reports an error on it
};

// What the grabber gets as its read descriptor.
enum class ControlSetup {
    Pipe,          // the read end of the control pipe
    DeadWriteEnd,  // the write end of a pipe without reader
};

// Whose child the grabber is.
enum class ParentSetup {
    Test,             // the test process
    Intermediate,     // a process between the two that the test can kill (the test then adopts the grabber)
    OtherUser,        // the test process, with the grabber running as user nobody
    NewPidNamespace,  // the first process of a new pid namespace, whose parent is outside it
};

struct LaunchOptions {
    // The program to run; empty: the pipe-device twin.
    std::string program;
    std::string argv0 = "fseventgrabber";
    // The command line after argv0; empty means the two placed descriptors.
    std::vector<std::string> arguments;
    bool useArguments = false;
    int controlDescriptor = 3;  // where the grabber finds its read end
    int eventsDescriptor = 4;   // where the grabber finds its write end
    DeviceSetup device = DeviceSetup::RecordPipe;
    ControlSetup control = ControlSetup::Pipe;
    ParentSetup parent = ParentSetup::Test;
    // The grabber's pidfd_open fails with ENOSYS, as on a kernel without it.
    bool withoutProcessDescriptors = false;
    // Started with SIGINT ignored, as a parent that answers Ctrl-C itself does.
    bool interruptIgnored = false;
};

// Whether user nobody can reach and run the twin (ParentSetup::OtherUser);
// a build tree inside a private folder cannot be.
bool GrabberRunnableByOtherUser();

// The pipe-device twin of the grabber, started as a parent starts it. Every
// wait is bounded (seconds) only so that a fault fails the test instead of
// hanging it. The process is killed on destruction if still running.
class GrabberUnderTest {
public:
    explicit GrabberUnderTest(const LaunchOptions& options = LaunchOptions());
    ~GrabberUnderTest();
    GrabberUnderTest(const GrabberUnderTest&) = delete;
    GrabberUnderTest& operator=(const GrabberUnderTest&) = delete;

    bool Started() const { return pid > 0; }

    // Parent to grabber.
    bool Send(const std::string& bytes);
    bool SendControl(int type, const std::wstring& watchPath = std::wstring(), bool recursive = false,
                     unsigned long long cookie = 0xFFF);
    bool WriteRecords(const std::string& bytes);
    void CloseControl();
    void CloseRecords();

    // Grabber to parent. NextLine gives "<end of output>" when none came.
    std::string NextLine();
    // Sends a message of an unknown kind and reads lines up to the grabber's
    // line about it: every turn the grabber began before is then complete.
    bool Sync(int kind = 77);
    bool NextEvent(std::string& payload);
    bool EventWaiting();
    // Stdout lines read so far, and then the rest up to the end of output.
    std::vector<std::string> Transcript();
    std::string ErrorOutput();

    // Unread bytes left on the control and the record pipe.
    size_t UnreadControlBytes();
    size_t UnreadRecordBytes();

    // Waits until the grabber has taken every byte written to its control pipe.
    bool WaitUntilControlRead();
    // Waits until the grabber blocks in its readiness wait (poll).
    bool WaitUntilPolling();
    // Waits until the grabber is blocked in one of the system calls `numbers`.
    bool WaitUntilBlockedIn(const std::vector<long>& numbers);

    // The grabber's processor time so far (user and system), in seconds.
    double CpuSeconds();
    // Processor time spent over one second of the present state, reading
    // the grabber's output all the while.
    double CpuSecondsOverOneSecond();

    // Exit status 0 to 255; 1000 + signal when killed; -1 when it did not end in time.
    int WaitForExit();
    // Kills the process between the test and the grabber (ParentSetup::Intermediate);
    // it stays unreaped, so its pid still answers kill(pid, 0).
    void KillParent();
    void Kill();

    pid_t pid = -1;            // the grabber (for NewPidNamespace: its parent, which relays its status)
    pid_t intermediate = -1;   // ParentSetup::Intermediate only
    pid_t stray = -1;          // ParentSetup::NewPidNamespace: the grabber itself, killed on destruction
    int control = -1;          // write end of the control pipe
    int controlReadCopy = -1;  // keeps the pipe open and shows what the grabber left unread
    int records = -1;
    int recordsReadCopy = -1;
    int events = -1;
    int output = -1;
    int errors = -1;

private:
    bool ReadOutput(int timeoutMs);

    bool reaped = false;
    bool outputEnded = false;
    std::string outputBuffer;
    std::vector<std::string> lines;
    std::string eventBuffer;
};
