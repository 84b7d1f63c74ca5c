#pragma once

#include <string>
#include <vector>

#include "ProcessPipeCommunication.h"

namespace ProcessPipe {

// Splits the raw text arriving on a pair's read end into whole lines; an
// unfinished last line waits in `buffer` until its newline arrives.
class Linebuffer {
public:
    explicit Linebuffer(PipePair& pair);

    // One read of at most 4096 bytes, then the lines now complete.
    std::vector<std::string> GetLines();
    // The complete lines already buffered; reads nothing.
    std::vector<std::string> PopLines();
    // What is left of an unfinished last line, taken out of the buffer: the
    // last words of a stream that ended without a newline.
    std::string TakeUnfinished();

    PipePair& pair;
    std::vector<char> buffer;
};

}  // namespace ProcessPipe
