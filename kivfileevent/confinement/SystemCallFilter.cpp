#include "SystemCallFilter.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace KivFileEvent {

namespace {

#if defined(__x86_64__)
constexpr uint32_t kNativeArchitecture = AUDIT_ARCH_X86_64;
// x32 calls share the architecture word and differ by this bit of the number.
constexpr uint32_t kForeignNumbers = 0x40000000;
#elif defined(__aarch64__)
constexpr uint32_t kNativeArchitecture = AUDIT_ARCH_AARCH64;
constexpr uint32_t kForeignNumbers = 0;
#else
#error "the system call filter knows no architecture word for this machine"
#endif

sock_filter Statement(uint16_t code, uint32_t value) {
    return sock_filter{code, 0, 0, value};
}

sock_filter Jump(uint16_t code, uint32_t value, uint8_t ifTrue, uint8_t ifFalse) {
    return sock_filter{code, ifTrue, ifFalse, value};
}

}  // namespace

bool AllowOnlySystemCalls(const std::vector<AllowedCall>& allowed, std::string& error) {
    std::vector<sock_filter> program;
    program.push_back(Statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    program.push_back(Jump(BPF_JMP | BPF_JEQ | BPF_K, kNativeArchitecture, 1, 0));
    program.push_back(Statement(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
    program.push_back(Statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    if (kForeignNumbers != 0) {
        program.push_back(Jump(BPF_JMP | BPF_JGE | BPF_K, kForeignNumbers, 0, 1));
        program.push_back(Statement(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
    }
    // One test per call, then the default KILL; then, for each call that
    // takes only one first argument, a block of three that looks at it; the
    // ALLOW last. Jumps go forward only, at most 255 instructions.
    size_t blocks = 0;
    for (const AllowedCall& call : allowed) blocks += call.firstArgument == kAnyArgument ? 0 : 1;
    const size_t tests = allowed.size();
    if (tests + 1 + 3 * blocks > 255) {
        error = "too many system calls for one filter";
        return false;
    }
    // Positions relative to the first test.
    const size_t allowAt = tests + 1 + 3 * blocks;
    size_t blockAt = tests + 1;
    for (size_t i = 0; i < tests; ++i) {
        const bool looksAtArgument = allowed[i].firstArgument != kAnyArgument;
        const size_t target = looksAtArgument ? blockAt : allowAt;
        if (looksAtArgument) blockAt += 3;
        program.push_back(Jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(allowed[i].number),
                               static_cast<uint8_t>(target - i - 1), 0));
    }
    program.push_back(Statement(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
    blockAt = tests + 1;
    for (const AllowedCall& call : allowed) {
        if (call.firstArgument == kAnyArgument) continue;
        // The argument's low word, where a little-endian machine keeps it;
        // the calls filtered so take an int there.
        program.push_back(Statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])));
        program.push_back(Jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(call.firstArgument),
                               static_cast<uint8_t>(allowAt - (blockAt + 1) - 1), 0));
        program.push_back(Statement(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
        blockAt += 3;
    }
    program.push_back(Statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));

    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        error = std::string("no-new-privileges: ") + strerror(errno);
        return false;
    }
    sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    // TSYNC: threads started before (the device's own) are filtered too. A
    // positive result names a thread that could not be brought along.
    const long result = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &filter);
    if (result != 0) {
        error = result > 0 ? "thread " + std::to_string(result) + " could not take the system call filter"
                           : std::string("seccomp: ") + strerror(errno);
        return false;
    }
    return true;
}

}  // namespace KivFileEvent
