#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "EventFilter.h"
#include "FSGrabMsg.h"

// fsgrab's output room: each file event the grabber reports is filtered
// (the selection, the patterns, and fsgrab's own writes to its output left
// out), formatted (text, --format or --json) and gathered; Flush writes what
// a burst gathered. It knows nothing of the grabber.
namespace Fsgrab {

enum class Written { Done, Closed, Failed, Stopped };

class OutputPipeline {
public:
    // Writes go to `outputFd` (or the system log under --syslog). A write
    // waits for the output only until `stopSignal` is set, which a signal
    // handler does, and `wakeFd` is what the handler wakes.
    OutputPipeline(const Options& options, PathPatterns patterns, EventSelection selection, int outputFd, int wakeFd,
                   const volatile sig_atomic_t& stopSignal);
    OutputPipeline(const OutputPipeline&) = delete;
    OutputPipeline& operator=(const OutputPipeline&) = delete;

    // The directory a watch's cookie stands for, as %w and "watch" name it.
    void NameWatch(uint64_t cookie, const std::string& directory) { watchedByCookie_[cookie] = directory; }

    // Filters, formats and gathers one file event; true when it passed.
    bool Take(const FSGrabMsg& msg);
    // Bytes gathered and not yet written.
    size_t Gathered() const { return pending_.size(); }
    // Writes what was gathered, in pieces a pipe takes without blocking, so
    // that a signal is noticed even while a slow reader keeps the output full.
    Written Flush();
    // The errno of the write that failed or found the output closed.
    int WriteErrno() const { return writeErrno_; }

    // How Flush writes: straight to a file, a pipe or socket at once unless
    // it is full, anything else once a poll says it takes more.
    enum class Reach { Direct, NoWaitFirst, PollFirst };

private:
    std::string Record(const FSGrabMsg& msg) const;
    bool IsOwnOutput(const FSGrabMsg& msg) const;
    std::string WatchedDirectory(const FSGrabMsg& msg) const;

    const Options& options_;
    const PathPatterns patterns_;
    const EventSelection selection_;
    const int outputFd_;
    const int wakeFd_;
    const volatile sig_atomic_t& stopSignal_;
    Reach reach_;
    std::map<uint64_t, std::string> watchedByCookie_;
    std::vector<std::string> ownOutputFiles_;
    std::string pending_;
    int writeErrno_ = 0;
};

}  // namespace Fsgrab
