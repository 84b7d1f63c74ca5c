#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

// fsgrab (or any command) run as a child with its standard output and error
// on pipes. Every wait is bounded only so that a fault fails the test instead
// of hanging it; the process is killed on destruction if still running.
class FsgrabProcess {
public:
    // With ownProcessGroup the process leads a group of its own, as a shell
    // job does, so that SignalGroup reaches it and its children at once.
    // Standard input reads `input`, which must fit in a pipe.
    explicit FsgrabProcess(const std::vector<std::string>& command, bool ownProcessGroup = false,
                           const std::string& input = "") {
        int outPipe[2];
        int errPipe[2];
        int inPipe[2];
        if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0 || pipe2(inPipe, O_CLOEXEC) != 0) {
            return;
        }
        if (write(inPipe[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
            return;
        }
        close(inPipe[1]);
        pid = fork();
        if (pid == 0) {
            if (ownProcessGroup) {
                setpgid(0, 0);
            }
            dup2(inPipe[0], 0);
            dup2(outPipe[1], 1);
            dup2(errPipe[1], 2);
            std::vector<char*> argv;
            for (const std::string& word : command) {
                argv.push_back(const_cast<char*>(word.c_str()));
            }
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        if (pid > 0 && ownProcessGroup) {
            setpgid(pid, pid);  // also here, so a signal sent at once finds the group
        }
        close(inPipe[0]);
        close(outPipe[1]);
        close(errPipe[1]);
        outFd = outPipe[0];
        errFd = errPipe[0];
    }

    ~FsgrabProcess() {
        if (pid > 0 && !exited) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        CloseOutput();
        if (errFd >= 0) {
            close(errFd);
        }
    }

    bool Started() const { return pid > 0; }
    pid_t Pid() const { return pid; }

    // The next complete line of standard output; false when none came in time
    // or the output ended. Standard error is collected meanwhile.
    bool NextLine(std::string& line, int seconds = 5) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            size_t newline = out.find('\n');
            if (newline != std::string::npos) {
                line = out.substr(0, newline);
                out.erase(0, newline + 1);
                return true;
            }
            if (outFd < 0 || !Pump(deadline)) {
                return false;
            }
        }
    }

    // Waits until standard output not yet taken as lines holds `part`.
    bool WaitForOutput(const std::string& part, int seconds = 5) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (out.find(part) == std::string::npos) {
            if (!Pump(deadline)) {
                return false;
            }
        }
        return true;
    }

    // Waits until standard error holds `part`; standard output is collected meanwhile.
    bool WaitForError(const std::string& part, int seconds = 5) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (err.find(part) == std::string::npos) {
            if (!Pump(deadline)) {
                return false;
            }
        }
        return true;
    }

    // Waits for the end of the process and of both its streams; the exit
    // status as waitpid reports it, or -1 when it did not end in time.
    int Wait(int seconds = 10) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while ((outFd >= 0 || errFd >= 0) && Pump(deadline)) {
        }
        while (!exited && std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            pid_t done = waitpid(pid, &status, WNOHANG);
            if (done == pid) {
                exited = true;
                exitStatus = status;
                break;
            }
            usleep(10000);
        }
        return exited ? exitStatus : -1;
    }

    // Waits for the end of the process alone, its output left unread; as Wait.
    int WaitUnread(int seconds = 10) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!exited && std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                exited = true;
                exitStatus = status;
                break;
            }
            usleep(10000);
        }
        return exited ? exitStatus : -1;
    }

    bool Signal(int signalNumber) { return kill(pid, signalNumber) == 0; }
    // As a terminal's Ctrl-C: the signal goes to every process of the group.
    bool SignalGroup(int signalNumber) { return kill(-pid, signalNumber) == 0; }

    // Closes the reading end of its standard output, as a pager that quits does.
    void CloseOutput() {
        if (outFd >= 0) {
            close(outFd);
            outFd = -1;
        }
    }

    // The reading end of its standard output, or -1 once closed.
    int OutputFd() const { return outFd; }

    // Everything the process wrote to standard error so far.
    const std::string& ErrorText() const { return err; }
    // Standard output not yet taken as lines.
    const std::string& PendingOutput() const { return out; }

private:
    // Reads what is there from either stream; false when both have ended or
    // time ran out.
    bool Pump(std::chrono::steady_clock::time_point deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || (outFd < 0 && errFd < 0)) {
            return false;
        }
        pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
        int ready = poll(fds, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) {
            return false;
        }
        ReadInto(fds[0], outFd, out);
        ReadInto(fds[1], errFd, err);
        return true;
    }

    static void ReadInto(const pollfd& ready, int& fd, std::string& text) {
        if (fd < 0 || ready.revents == 0) {
            return;
        }
        char buffer[4096];
        ssize_t got = read(fd, buffer, sizeof(buffer));
        if (got > 0) {
            text.append(buffer, static_cast<size_t>(got));
        } else {
            close(fd);
            fd = -1;
        }
    }

    pid_t pid = -1;
    int outFd = -1;
    int errFd = -1;
    bool exited = false;
    int exitStatus = 0;
    std::string out;
    std::string err;
};
