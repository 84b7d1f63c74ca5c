// Runs in a program of its own: it replaces the global allocator so that a
// chosen allocation fails, and nothing else should live with that.

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PipeTestSupport.h"
#include "ProcessPipeLinebuffer.h"

namespace {

// -1: allocations succeed. n >= 0: the allocation after n more fails, once.
long gAllocationsBeforeFailure = -1;
bool gFailed = false;

void* Allocate(std::size_t size) {
    if (gAllocationsBeforeFailure == 0) {
        gAllocationsBeforeFailure = -1;
        gFailed = true;
        throw std::bad_alloc();
    }
    if (gAllocationsBeforeFailure > 0) --gAllocationsBeforeFailure;
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace

void* operator new(std::size_t size) {
    return Allocate(size);
}
void* operator new[](std::size_t size) {
    return Allocate(size);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

using namespace PipeTest;
using ProcessPipe::Linebuffer;
using ProcessPipe::PipePair;

std::string Contents(const Linebuffer& lines) {
    return std::string(lines.buffer.begin(), lines.buffer.end());
}

// Fails each allocation GetLines makes in turn, in growing, trimming and
// splitting alike; every failure must be reported and lose no byte.
TEST(LinebufferOutOfMemoryTest, EveryFailedAllocationIsReportedAndLosesNoByte) {
    struct Case {
        const char* name;
        std::string earlier;  // already buffered before the failing call
    };
    const Case cases[] = {{"empty buffer", ""}, {"unfinished line buffered", "par"}};
    const std::string sent = "abc\ndef\na line longer than any short-string buffer\npartial";
    const std::vector<std::string> expected = {"abc", "def", "a line longer than any short-string buffer"};

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool reachedTheEnd = false;
        bool failedWhileGrowing = false;
        bool failedWhileSplitting = false;
        for (long failAt = 0; failAt < 100 && !reachedTheEnd; ++failAt) {
            SCOPED_TRACE(failAt);
            PipePair pair;
            Linebuffer lines(pair);
            ASSERT_TRUE(WriteAll(pair.writeFd, c.earlier));
            if (!c.earlier.empty()) {
                ASSERT_TRUE(lines.GetLines().empty());
            }
            ASSERT_TRUE(WriteAll(pair.writeFd, sent));
            LogCapture log;

            gFailed = false;
            gAllocationsBeforeFailure = failAt;
            std::vector<std::string> got = lines.GetLines();
            gAllocationsBeforeFailure = -1;

            std::vector<std::string> all;
            if (!gFailed) {
                reachedTheEnd = true;
                EXPECT_TRUE(log.reports().empty());
                all = got;
            } else {
                EXPECT_TRUE(got.empty());
                EXPECT_TRUE(pair.valid);
                ASSERT_EQ(log.reports().size(), 1u);
                const Report& r = log.reports()[0];
                EXPECT_EQ(r.level, 1);
                EXPECT_EQ(r.code, 0);
                EXPECT_EQ(r.category, kCategory);
                EXPECT_EQ(r.message, "bad_alloc in allocation for PipeLineBuffer");
                EXPECT_EQ(r.file, kLinebufferFile);
                EXPECT_EQ(r.line, 44);
                EXPECT_EQ(r.function, "GetLines");
                EXPECT_TRUE(r.nullTimeStamp);
                // The bytes are either still in the pipe or whole in the buffer.
                const std::string held = Contents(lines);
                EXPECT_TRUE(held == c.earlier || held == c.earlier + sent) << held;
                if (held == c.earlier) failedWhileGrowing = true;
                if (held == c.earlier + sent) failedWhileSplitting = true;
            }
            // One more newline gives the same lines whichever way it went.
            ASSERT_TRUE(WriteAll(pair.writeFd, "\n"));
            for (const std::string& line : lines.GetLines()) all.push_back(line);
            std::vector<std::string> whole = expected;
            whole[0] = c.earlier + whole[0];
            whole.push_back("partial");
            EXPECT_EQ(all, whole);
            EXPECT_TRUE(lines.buffer.empty());
        }
        EXPECT_TRUE(reachedTheEnd);
        EXPECT_TRUE(failedWhileGrowing);
        EXPECT_TRUE(failedWhileSplitting);
    }
}

}  // namespace
