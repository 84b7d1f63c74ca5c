#include "OutputPipeline.h"

#include <cerrno>
#include <climits>

#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>

#include "EventText.h"
#include "EventTime.h"
#include "GrabberClient.h"

namespace Fsgrab {

namespace {

// Asks /proc for the path the kernel holds for the descriptor, the same resolved form that events
// carry. Pipes, terminals and failed calls give an empty string, which the constructor leaves out.
std::string RegularFileBehind(int fd) {
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::string();
    }
    char path[PATH_MAX];
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t length = readlink(link.c_str(), path, sizeof(path));
    return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

// How a write reaches the output without a poll before it.
OutputPipeline::Reach ReachOf(int fd) {
    struct stat info;
    if (fstat(fd, &info) != 0) {
        return OutputPipeline::Reach::PollFirst;
    }
    // A file never waits for a reader; a pipe or socket takes a write that
    // must not wait, and a full one says so.
    if (S_ISREG(info.st_mode)) {
        return OutputPipeline::Reach::Direct;
    }
    if (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode)) {
        return OutputPipeline::Reach::NoWaitFirst;
    }
    return OutputPipeline::Reach::PollFirst;
}

}  // namespace

OutputPipeline::OutputPipeline(const Options& options, PathPatterns patterns, EventSelection selection, int outputFd,
                               int wakeFd, const volatile sig_atomic_t& stopSignal)
    : options_(options),
      patterns_(std::move(patterns)),
      selection_(selection),
      outputFd_(outputFd),
      wakeFd_(wakeFd),
      stopSignal_(stopSignal),
      reach_(ReachOf(outputFd)) {
    for (int fd : {outputFd, static_cast<int>(STDERR_FILENO)}) {
        std::string file = RegularFileBehind(fd);
        if (!file.empty()) {
            ownOutputFiles_.push_back(file);
        }
    }
}

bool OutputPipeline::Take(const FSGrabMsg& msg) {
    if (IsOwnOutput(msg) || !Passes(msg, selection_, patterns_)) {
        return false;
    }
    const std::string record = Record(msg);
    // The system log takes each record as it comes; the output gets the
    // whole burst with Flush.
    if (options_.syslog) {
        syslog(LOG_INFO, "%s", record.c_str());
        return true;
    }
    pending_ += record;
    pending_ += options_.nullTerminated ? '\0' : '\n';
    return true;
}

std::string OutputPipeline::Record(const FSGrabMsg& msg) const {
    // Read once, so a record carries a single time; it is the time of receipt, not of the change.
    const ReceivedTime now = TimeNow();
    if (options_.json) {
        return JsonEventLine(msg, WatchedDirectory(msg), Rfc3339Time(now));
    }
    if (options_.hasFormat) {
        return FormattedEventLine(options_.format, msg, WatchedDirectory(msg),
                                  options_.hasTimeFormat ? FormatTime(options_.timeFormat, now) : Rfc3339Time(now));
    }
    if (options_.hasTimeFormat) {
        return FormatTime(options_.timeFormat, now) + " " + HumanEventLine(msg);
    }
    return HumanEventLine(msg);
}

// Output going to a file in a watched directory would report every line
// written as a modification, which would be written as a line, and so on.
bool OutputPipeline::IsOwnOutput(const FSGrabMsg& msg) const {
    if (msg.event != KivFileEvent::FileModified) {
        return false;
    }
    for (const std::string& file : ownOutputFiles_) {
        if (msg.path == file) {
            return true;
        }
    }
    return false;
}

// The name given through NameWatch wins; a cookie without one falls back on what the message
// itself says.
std::string OutputPipeline::WatchedDirectory(const FSGrabMsg& msg) const {
    auto known = watchedByCookie_.find(msg.descriptor.cookie);
    if (known != watchedByCookie_.end()) {
        return known->second;
    }
    return KivFileEvent::WatchedDirectory(msg);
}

Written OutputPipeline::Flush() {
    Written result = Written::Done;
    size_t done = 0;
    while (done < pending_.size()) {
        if (stopSignal_ != 0) {
            result = Written::Stopped;
            break;
        }
        if (reach_ == Reach::NoWaitFirst) {
            // What the output takes now, in one call; only a full pipe waits below.
            iovec piece{&pending_[done], pending_.size() - done};
            const ssize_t written = pwritev2(outputFd_, &piece, 1, -1, RWF_NOWAIT);
            if (written > 0) {
                done += static_cast<size_t>(written);
                continue;
            }
            if (written < 0 && errno == EPIPE) {
                writeErrno_ = errno;
                result = Written::Closed;
                break;
            }
            if (written < 0 && errno == EINTR) {
                continue;
            }
            if (written < 0 && errno != EAGAIN) {
                // A kernel or file without such writes: poll first from now on.
                reach_ = Reach::PollFirst;
            }
        }
        pollfd fds[2] = {{outputFd_, POLLOUT, 0}, {wakeFd_, POLLIN, 0}};
        if (reach_ != Reach::Direct && poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            writeErrno_ = errno;
            result = Written::Failed;
            break;
        }
        if (reach_ != Reach::Direct && fds[0].revents == 0) {
            continue;
        }
        ssize_t written = write(outputFd_, pending_.data() + done, pending_.size() - done);
        if (written < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            writeErrno_ = errno;
            result = errno == EPIPE ? Written::Closed : Written::Failed;
            break;
        }
        done += static_cast<size_t>(written);
    }
    pending_.clear();
    return result;
}

}  // namespace Fsgrab
