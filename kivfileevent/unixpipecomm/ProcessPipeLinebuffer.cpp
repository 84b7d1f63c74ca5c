#include "ProcessPipeLinebuffer.h"

#include <algorithm>
#include <cerrno>
#include <new>

#include <unistd.h>

#include <boost/tokenizer.hpp>

#include "KivCore.h"

namespace ProcessPipe {

namespace {

const std::size_t kReadSize = 4096;
const int kLineOutOfMemory = 44;

void ReportOutOfMemory() {
    KivCore::LogHandler handler = KivCore::pGlobalLogHandler;
    if (handler != nullptr) {
        handler(1, 0, "ProcessPipeCommunication", "bad_alloc in allocation for PipeLineBuffer",
                "../../../kivfileevent/unixpipecomm/ProcessPipeLinebuffer", kLineOutOfMemory, "GetLines", nullptr);
    }
}

}  // namespace

Linebuffer::Linebuffer(PipePair& pair_) : pair(pair_) {}

std::vector<std::string> Linebuffer::GetLines() {
    const std::size_t formerSize = buffer.size();
    try {
        buffer.resize(formerSize + kReadSize);
        ssize_t got;
        do {
            got = ::read(pair.readFd, buffer.data() + formerSize, kReadSize);
        } while (got < 0 && errno == EINTR);  // a parent's signal handler is not the end of the pipe
        if (got <= 0) {
            pair.valid = false;
            buffer.resize(formerSize);
            return {};
        }
        buffer.resize(formerSize + static_cast<std::size_t>(got));
        return PopLines();
    } catch (const std::bad_alloc&) {
        // resize keeps the old contents when it fails, and PopLines takes
        // nothing out before it has built every line, so no byte is lost.
        ReportOutOfMemory();
        return {};
    }
}

std::vector<std::string> Linebuffer::PopLines() {
    std::vector<std::string> lines;
    std::vector<char>::iterator lastNewline = std::find(buffer.rbegin(), buffer.rend(), '\n').base();
    if (lastNewline == buffer.begin()) {
        return lines;
    }
    // lastNewline points just past the newline; the complete part stops before it.
    std::vector<char>::iterator completeEnd = lastNewline - 1;
    if (completeEnd != buffer.begin()) {
        typedef boost::char_separator<char> Separator;
        typedef boost::token_iterator_generator<Separator, std::vector<char>::iterator, std::string>::type LineIterator;
        Separator separator("\n", "", boost::keep_empty_tokens);
        LineIterator line(separator, buffer.begin(), completeEnd);
        LineIterator end(separator, completeEnd, completeEnd);
        for (; line != end; ++line) {
            lines.push_back(*line);
        }
    }
    buffer.erase(buffer.begin(), lastNewline);
    return lines;
}

std::string Linebuffer::TakeUnfinished() {
    std::vector<char>::iterator lastNewline = std::find(buffer.rbegin(), buffer.rend(), '\n').base();
    std::string rest(lastNewline, buffer.end());
    buffer.erase(lastNewline, buffer.end());
    return rest;
}

}  // namespace ProcessPipe
