/*
 * Starts a grabber process with pipes in place of its standard streams, control input, event
 * output and device, then lets a test drive and observe it. The constructor makes the pipes,
 * forks, directly or through a relay process, and keeps the opposite ends. Messages and records go
 * in through blocking writes, while printed lines and events come back through two separate
 * buffers that hold partial reads until a whole line or chunk is there. The reaped flag is shared
 * by waiting, killing and destruction, so that a pid is not signalled once it has been collected.
 */
#include "GrabberUnderTest.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

#include "PipeEventDevice.h"
#include "WaitOrKill.h"

namespace {

// Long enough for a sanitizer build on a busy machine; only a fault waits this long.
constexpr int PATIENCE_MS = 15000;
// Serves as the group id as well as the user id when privileges are dropped.
constexpr uid_t NOBODY = 65534;

typedef std::vector<std::pair<int, int>> Placements;  // (descriptor here, descriptor in the grabber)

// Sweeps the gaps between the sorted descriptors to keep, starting at 3, so 0 to 2 stay open in
// any case. Keeping {0, 1, 2, 7, 5} closes 3 to 4, then 6, then everything from 8 up; an empty
// list closes everything from 3. Duplicates and negative values are skipped.
void CloseAllBut(std::vector<int> keep) {
    std::sort(keep.begin(), keep.end());
    unsigned int low = 3;
    for (int descriptor : keep) {
        const unsigned int wanted = static_cast<unsigned int>(descriptor);
        if (descriptor < 3 || wanted < low) {
            continue;
        }
        if (wanted > low) {
            close_range(low, wanted - 1, 0);
        }
        low = wanted + 1;
    }
    close_range(low, ~0u, 0);
}

// A seccomp filter under which pidfd_open fails with ENOSYS and every other
// system call runs as before. It lasts through exec.
bool RefuseProcessDescriptors() {
#ifdef SYS_pidfd_open
    // Loads the system call number and compares it: a match falls through to the ENOSYS return,
    // anything else jumps over that one instruction to the allow.
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog filter = {static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
    // The kernel takes a filter from an unprivileged process only after no-new-privileges is set,
    // which matters here because the user may already have been changed.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
#else
    return true;
#endif
}

// In a forked child: puts every descriptor where the grabber expects it,
// closes all others, and runs the twin. Never returns.
[[noreturn]] void RunGrabber(const Placements& placements, const LaunchOptions& options) {
    // Two passes, because a target number may also be the source of a later placement: with 7
    // going to 5 and 5 going to 6, a direct dup2 would overwrite 5 before it was copied. Copies
    // from 500 up avoid this as long as the targets stay below that.
    std::vector<int> moved;
    for (const auto& placement : placements) {
        moved.push_back(fcntl(placement.first, F_DUPFD_CLOEXEC, 500));
    }
    std::vector<int> targets;
    for (size_t i = 0; i < placements.size(); ++i) {
        // A source that could not be opened is -1, so its copy is -1 as well and the launch ends
        // here. The descriptors dup2 makes lack close-on-exec, which is what lets them survive
        // execv.
        if (moved[i] == -1 || dup2(moved[i], placements[i].second) == -1) {
            _exit(126);
        }
        targets.push_back(placements[i].second);
    }
    // Also removes the temporary copies and whatever was inherited, so no stray pipe end in the
    // grabber can delay an end of file.
    CloseAllBut(targets);
    if (options.parent == ParentSetup::OtherUser) {
        // The order matters: once setuid has given up root, the groups can no longer be changed.
        if (setgroups(0, nullptr) != 0 || setgid(NOBODY) != 0 || setuid(NOBODY) != 0) {
            _exit(125);
        }
    }
    if (options.withoutProcessDescriptors && !RefuseProcessDescriptors()) {
        _exit(121);
    }
    // An ignored signal stays ignored across exec, whereas a handler would be reset.
    if (options.interruptIgnored) {
        signal(SIGINT, SIG_IGN);
    }
    std::vector<std::string> arguments;
    arguments.push_back(options.argv0);
    // Explicit arguments replace the two descriptor numbers altogether, so a test can also pass
    // too few or malformed ones.
    if (options.useArguments) {
        arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
    } else {
        arguments.push_back(std::to_string(options.controlDescriptor));
        arguments.push_back(std::to_string(options.eventsDescriptor));
    }
    std::vector<char*> argv;
    // The pointers refer into the strings, so the vector of arguments must not change from here to
    // execv.
    for (std::string& argument : arguments) {
        argv.push_back(&argument[0]);
    }
    argv.push_back(nullptr);
    execv(options.program.empty() ? GRABBER_TWIN_PATH : options.program.c_str(), argv.data());
    _exit(127);
}

// Goes on after partial writes, and blocks while the pipe is full and nobody reads it. An empty
// string succeeds without a write.
bool WriteWhole(int descriptor, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = write(descriptor, bytes.data() + done, bytes.size() - done);
        if (wrote <= 0) {
            return false;
        }
        done += static_cast<size_t>(wrote);
    }
    return true;
}

void CloseIfOpen(int& descriptor) {
    if (descriptor >= 0) {
        close(descriptor);
        descriptor = -1;
    }
}

// Some architectures have no poll system call, and the library's poll() goes through ppoll there.
bool IsPollSystemCall(long number) {
#ifdef SYS_poll
    if (number == SYS_poll) {
        return true;
    }
#endif
    return number == SYS_ppoll;
}

// Asks for the count without consuming anything. A closed descriptor gives 0, the same as an empty
// pipe.
size_t UnreadBytes(int descriptor) {
    int count = 0;
    if (descriptor < 0 || ioctl(descriptor, FIONREAD, &count) != 0) {
        return 0;
    }
    return static_cast<size_t>(count);
}

}  // namespace

// Tries it in a forked child, because dropping root cannot be undone in the test process. Without
// the right to change groups the answer is false.
bool GrabberRunnableByOtherUser() {
    const pid_t child = fork();
    if (child == 0) {
        const bool runnable = setgroups(0, nullptr) == 0 && setgid(NOBODY) == 0 && setuid(NOBODY) == 0 &&
                              access(GRABBER_TWIN_PATH, X_OK) == 0;
        _exit(runnable ? 0 : 1);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

GrabberUnderTest::GrabberUnderTest(const LaunchOptions& options) {
    // The record pipe starts as -1 because only two device setups create it, and the clean-up
    // after the fork closes just what is open.
    int controlPipe[2], eventsPipe[2], outputPipe[2], errorPipe[2], recordPipe[2] = {-1, -1}, reportPipe[2];
    if (pipe2(controlPipe, O_CLOEXEC) != 0 || pipe2(eventsPipe, O_CLOEXEC) != 0 || pipe2(outputPipe, O_CLOEXEC) != 0 ||
        pipe2(errorPipe, O_CLOEXEC) != 0 || pipe2(reportPipe, O_CLOEXEC) != 0) {
        return;
    }
    int deviceEnd = -1;
    if (options.device == DeviceSetup::RecordPipe || options.device == DeviceSetup::DeadWriteEnd) {
        if (pipe2(recordPipe, O_CLOEXEC) != 0) {
            return;
        }
        // For DeadWriteEnd the grabber's device is the write end, and both ends are closed here
        // after the fork, so that pipe has no reader left.
        deviceEnd = options.device == DeviceSetup::RecordPipe ? recordPipe[0] : recordPipe[1];
    } else if (options.device == DeviceSetup::NotAPipe) {
        deviceEnd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    const int nullInput = open("/dev/null", O_RDONLY | O_CLOEXEC);

    Placements placements = {{nullInput, 0}, {outputPipe[1], 1}, {errorPipe[1], 2}};
    // When control is not to be a readable pipe, the grabber gets the write end, from which a read
    // fails.
    placements.push_back(
        {options.control == ControlSetup::Pipe ? controlPipe[0] : controlPipe[1], options.controlDescriptor});
    placements.push_back({eventsPipe[1], options.eventsDescriptor});
    // A missing device gets no placement, so its number ends up closed in the grabber.
    if (deviceEnd >= 0) {
        placements.push_back({deviceEnd, KivFileEvent::PIPE_DEVICE_DESCRIPTOR});
    }

    const bool relayed = options.parent == ParentSetup::Intermediate || options.parent == ParentSetup::NewPidNamespace;
    if (relayed) {
        // Orphans below us come to us, so that we can see how they end.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
    }

    const pid_t child = fork();
    if (child == 0) {
        if (!relayed) {
            RunGrabber(placements, options);
        }
        // unshare leaves the caller in its old pid namespace and puts only its later children in
        // the new one. The next fork therefore makes the namespace's first process, yet returns a
        // pid that is valid for us.
        if (options.parent == ParentSetup::NewPidNamespace && unshare(CLONE_NEWPID) != 0) {
            _exit(124);
        }
        const pid_t grabber = fork();
        if (grabber == 0) {
            RunGrabber(placements, options);
        }
        // Must come before the descriptors are closed. A failed fork is reported too, as -1.
        const bool reported = write(reportPipe[1], &grabber, sizeof grabber) == sizeof grabber;
        // The relay may outlive the grabber; if it kept its copies of the write ends, the readers
        // would not see the end of the output or events.
        CloseAllBut({});
        if (!reported || grabber < 0) {
            _exit(123);
        }
        if (options.parent == ParentSetup::Intermediate) {
            for (;;) {
                pause();
            }
        }
        int status = 0;
        if (waitpid(grabber, &status, 0) != grabber) {
            _exit(122);
        }
        // Passes the grabber's end on as the relay's own status: exit code 3 stays 3, while death
        // by SIGKILL (9) becomes 137.
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }

    // With our write ends gone, reads end when the grabber does. For the report pipe it means that
    // a relay ending early gives a short read below instead of blocking us.
    close(outputPipe[1]);
    close(errorPipe[1]);
    close(eventsPipe[1]);
    close(reportPipe[1]);
    if (nullInput >= 0) {
        close(nullInput);
    }
    if (options.control == ControlSetup::Pipe) {
        control = controlPipe[1];
        // Kept to count what the grabber has not read yet. It also leaves the pipe with a reader
        // after the grabber's end, so a late write does not raise SIGPIPE.
        controlReadCopy = controlPipe[0];
    } else {
        close(controlPipe[0]);
        close(controlPipe[1]);
    }
    if (options.device == DeviceSetup::RecordPipe) {
        records = recordPipe[1];
        recordsReadCopy = recordPipe[0];
    } else if (deviceEnd >= 0) {
        CloseIfOpen(recordPipe[0]);
        CloseIfOpen(recordPipe[1]);
        if (options.device == DeviceSetup::NotAPipe) {
            close(deviceEnd);
        }
    }
    events = eventsPipe[0];
    output = outputPipe[0];
    errors = errorPipe[0];
    if (child < 0) {
        close(reportPipe[0]);
        return;
    }

    if (!relayed) {
        pid = child;
    } else {
        // Blocks until the relay has reported or ended. With an intermediate parent, pid is the
        // grabber itself; with a new namespace, pid is the relay, whose status mirrors the
        // grabber's, and stray is the grabber.
        pid_t grabber = -1;
        const bool reported = read(reportPipe[0], &grabber, sizeof grabber) == sizeof grabber;
        if (options.parent == ParentSetup::Intermediate) {
            intermediate = child;
            pid = reported ? grabber : -1;
        } else {
            pid = child;
            stray = reported ? grabber : -1;
        }
    }
    close(reportPipe[0]);
}

GrabberUnderTest::~GrabberUnderTest() {
    if (pid > 0 && !reaped) {
        kill(pid, SIGKILL);
    }
    // Once its relay has ended the grabber has ended too, and its pid may be anyone's.
    if (stray > 0 && !reaped) {
        kill(stray, SIGKILL);
    }
    // The grabber is not our child while its parent lives, so the parent has to be gone before
    // waiting for the grabber can work; as subreaper we then inherit it.
    if (intermediate > 0) {
        kill(intermediate, SIGKILL);
        waitpid(intermediate, nullptr, 0);
    }
    if (stray > 0 && !reaped) {
        waitpid(stray, nullptr, 0);
    }
    if (pid > 0 && !reaped) {
        waitpid(pid, nullptr, 0);
    }
    for (int* descriptor : {&control, &controlReadCopy, &records, &recordsReadCopy, &events, &output, &errors}) {
        CloseIfOpen(*descriptor);
    }
}

bool GrabberUnderTest::Send(const std::string& bytes) {
    return control >= 0 && WriteWhole(control, bytes);
}

bool GrabberUnderTest::SendControl(int type, const std::wstring& watchPath, bool recursive, unsigned long long cookie) {
    return Send(Chunk(ControlText(type, watchPath, recursive, cookie)));
}

bool GrabberUnderTest::WriteRecords(const std::string& bytes) {
    return records >= 0 && WriteWhole(records, bytes);
}

// Ours is the only write end left, so the grabber finds the end of the input once it has read what
// is still queued.
void GrabberUnderTest::CloseControl() {
    CloseIfOpen(control);
}

void GrabberUnderTest::CloseRecords() {
    CloseIfOpen(records);
}

// False means either a timeout or the end of the output; only the latter sets outputEnded, and
// later calls then return at once.
bool GrabberUnderTest::ReadOutput(int timeoutMs) {
    if (outputEnded) {
        return false;
    }
    pollfd entry = {output, POLLIN, 0};
    if (poll(&entry, 1, timeoutMs) != 1) {
        return false;
    }
    char piece[4096];
    const ssize_t got = read(output, piece, sizeof piece);
    if (got <= 0) {
        outputEnded = true;
        return false;
    }
    outputBuffer.append(piece, static_cast<size_t>(got));
    return true;
}

// Each line handed out is also stored for Transcript. The end marker is returned after a timeout
// too, and an unfinished line stays in the buffer.
std::string GrabberUnderTest::NextLine() {
    for (;;) {
        const size_t end = outputBuffer.find('\n');
        if (end != std::string::npos) {
            lines.push_back(outputBuffer.substr(0, end));
            outputBuffer.erase(0, end + 1);
            return lines.back();
        }
        if (!ReadOutput(PATIENCE_MS)) {
            return "<end of output>";
        }
    }
}

// The pipe keeps its order, so the answer shows that the grabber has got past every control
// message sent earlier. Lines skipped on the way are still recorded. An unread answer to an
// earlier message of the same kind matches as well, so use a kind that is not pending.
bool GrabberUnderTest::Sync(int kind) {
    if (!SendControl(kind)) {
        return false;
    }
    const std::string expected = "- received msg -- " + std::to_string(kind);
    for (;;) {
        const std::string line = NextLine();
        if (line == expected) {
            return true;
        }
        if (line == "<end of output>") {
            return false;
        }
    }
}

// A chunk is a 4-byte tag, an 8-byte length in host byte order and the payload, so a 5-byte
// payload takes 17 bytes. One read may bring part of a chunk or several; the rest waits in
// eventBuffer for the next call. On failure the payload holds a marker saying why.
bool GrabberUnderTest::NextEvent(std::string& payload) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(PATIENCE_MS);
    for (;;) {
        if (eventBuffer.size() >= 12) {
            uint32_t tag = 0;
            int64_t length = 0;
            std::memcpy(&tag, eventBuffer.data(), 4);
            std::memcpy(&length, eventBuffer.data() + 4, 8);
            // The bad bytes stay in the buffer, so later calls fail in the same way.
            if (tag != 0xF6B4065D || length < 0) {
                payload = "<not a chunk>";
                return false;
            }
            if (eventBuffer.size() >= 12 + static_cast<size_t>(length)) {
                payload = eventBuffer.substr(12, static_cast<size_t>(length));
                eventBuffer.erase(0, 12 + static_cast<size_t>(length));
                return true;
            }
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd entry = {events, POLLIN, 0};
        // The check on the time left comes first because poll takes a negative timeout as no
        // limit. The deadline covers the whole call, not each read.
        if (left.count() <= 0 || poll(&entry, 1, static_cast<int>(left.count())) != 1) {
            payload = "<no event>";
            return false;
        }
        char piece[4096];
        const ssize_t got = read(events, piece, sizeof piece);
        if (got <= 0) {
            payload = "<end of events>";
            return false;
        }
        eventBuffer.append(piece, static_cast<size_t>(got));
    }
}

// Part of a chunk counts as well. A hang-up alone does not, hence the test for POLLIN.
bool GrabberUnderTest::EventWaiting() {
    pollfd entry = {events, POLLIN, 0};
    return !eventBuffer.empty() || (poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN) != 0);
}

// Meant for a grabber that has ended or is about to, since it reads on until the output ends or
// stays quiet for the full patience. The result holds all lines since the start, including those
// already taken by NextLine or Sync.
std::vector<std::string> GrabberUnderTest::Transcript() {
    while (ReadOutput(PATIENCE_MS)) {
    }
    while (NextLine() != "<end of output>") {
    }
    if (!outputBuffer.empty()) {
        lines.push_back(outputBuffer + "<no newline>");
        outputBuffer.clear();
    }
    return lines;
}

std::string GrabberUnderTest::ErrorOutput() {
    std::string text;
    char piece[4096];
    pollfd entry = {errors, POLLIN, 0};
    while (poll(&entry, 1, PATIENCE_MS) == 1) {
        const ssize_t got = read(errors, piece, sizeof piece);
        if (got <= 0) {
            break;
        }
        text.append(piece, static_cast<size_t>(got));
    }
    return text;
}

size_t GrabberUnderTest::UnreadControlBytes() {
    return UnreadBytes(controlReadCopy);
}

size_t GrabberUnderTest::UnreadRecordBytes() {
    return UnreadBytes(recordsReadCopy);
}

double GrabberUnderTest::CpuSeconds() {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The name is in parentheses and may itself contain spaces or a parenthesis, so fields are
    // counted from the last one.
    const size_t nameEnd = text.rfind(')');
    if (nameEnd == std::string::npos) {
        return -1;
    }
    // After the name: state, then fields 4 to 13, then user and system time in ticks.
    std::istringstream fields(text.substr(nameEnd + 1));
    std::string field;
    for (int i = 3; i <= 13; ++i) {
        fields >> field;
    }
    unsigned long long user = 0, system = 0;
    fields >> user >> system;
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Shows only that the bytes have left the pipe, not that they have been acted on.
bool GrabberUnderTest::WaitUntilControlRead() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(PATIENCE_MS);
    while (UnreadControlBytes() > 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool GrabberUnderTest::WaitUntilPolling() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(PATIENCE_MS);
    while (std::chrono::steady_clock::now() < deadline) {
        // The number of the system call it is blocked in, or "running".
        std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
        long number = -1;
        if (file >> number && IsPollSystemCall(number)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

bool GrabberUnderTest::WaitUntilBlockedIn(const std::vector<long>& numbers) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(PATIENCE_MS);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
        long blockedIn = -1;
        // The extraction has to be tested too: on "running" it fails and stores 0, which is the
        // number of read on x86-64.
        if (file >> blockedIn && std::find(numbers.begin(), numbers.end(), blockedIn) != numbers.end()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// The result is close to 0 for a grabber that sleeps and close to 1 for one thread that spins.
double GrabberUnderTest::CpuSecondsOverOneSecond() {
    const double before = CpuSeconds();
    // Output is drained meanwhile: a grabber that spins printing must not be
    // held up by a full pipe and so look idle.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        // After the end of the output ReadOutput returns immediately, so this sleeps out the rest
        // of the second instead of looping.
        if (!ReadOutput(static_cast<int>(left.count())) && outputEnded) {
            std::this_thread::sleep_until(end);
        }
    }
    return CpuSeconds() - before;
}

// Gives the exit code, or 1000 plus the signal number, so SIGKILL (9) reads as 1009 and cannot be
// confused with a code up to 255. The result is -1 if nothing was started, if the process was
// collected before, or if it had to be killed for taking too long.
int GrabberUnderTest::WaitForExit() {
    if (pid <= 0 || reaped) {
        return -1;
    }
    // The grabber may still have its own parent between us (ECHILD); it is waited for all the same.
    const KivTest::ChildEnd end = KivTest::WaitOrKill(pid, std::chrono::milliseconds(PATIENCE_MS));
    reaped = end.reaped;
    if (!end.reaped || end.killed) {
        return -1;
    }
    return WIFEXITED(end.status) ? WEXITSTATUS(end.status) : 1000 + WTERMSIG(end.status);
}

// Does nothing without an intermediate parent. As a zombie the parent keeps its pid from being
// reused until the destructor collects it.
void GrabberUnderTest::KillParent() {
    if (intermediate <= 0) {
        return;
    }
    kill(intermediate, SIGKILL);
    // Wait until it is a zombie, but leave it unreaped.
    siginfo_t info;
    waitid(P_PID, static_cast<id_t>(intermediate), &info, WEXITED | WNOWAIT);
}

// Waiting right away sets reaped, so the destructor does not signal the pid again.
void GrabberUnderTest::Kill() {
    if (pid > 0 && !reaped) {
        kill(pid, SIGKILL);
        WaitForExit();
    }
}
