#include "GrabberSystemCalls.h"

#include <iterator>
#include <sys/prctl.h>
#include <sys/syscall.h>

#if defined(__SANITIZE_ADDRESS__)
#define KIV_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KIV_ADDRESS_SANITIZER 1
#endif
#endif

namespace KivFileEvent {

// Taken from traces (strace -f) of the grabber through the whole test suite,
// after the filter is in place, and from the code: the loop's pipes and wait,
// the parent's process descriptor, the kernel device's reads, walks and marks
// in its owner's thread and its mount watcher thread, and what the C and C++
// runtimes make of them. A few calls stand beside one that was seen, for a
// path the traces seldom take: kill for a parent without a process
// descriptor, restart_syscall for a wait that a stop and continue
// interrupted, rt_sigreturn for any signal handled. No new thread or process
// is made once the filter is in place (no clone), and nothing is executed.
// Whatever is missing kills the grabber with SIGSYS, which the tests, all of
// which run the grabber under this filter, notice.
std::vector<AllowedCall> GrabberSystemCalls() {
    std::vector<long> calls = {
        // Pipes to the parent, the device's descriptors and the mount table.
        SYS_read,
        SYS_write,
        SYS_writev,
        SYS_lseek,
        SYS_close,
        SYS_fcntl,
        // The waits: the loop's, the device's timer and the mount watcher's.
        SYS_ppoll,
        SYS_timerfd_settime,
        SYS_clock_gettime,
        SYS_restart_syscall,
        // The parent: its process descriptor, or a look at it.
        SYS_getppid,
        SYS_kill,
        SYS_pidfd_open,
        // Walks and marks of the watched trees.
        SYS_openat,
        SYS_openat2,
        SYS_open_by_handle_at,
        SYS_name_to_handle_at,
        SYS_newfstatat,
        SYS_fstat,
        SYS_fstatfs,
        SYS_statx,
        SYS_getdents64,
        SYS_fanotify_mark,
        // Each filesystem a watch comes to need is heard through a group of its own.
        SYS_fanotify_init,
        // Where the kernel finds a directory opened by handle now: the link
        // of its descriptor in /proc/self/fd.
        SYS_readlinkat,
        // Memory, locks and the threads' start and end.
        SYS_brk,
        SYS_mmap,
        SYS_munmap,
        SYS_mremap,
        SYS_madvise,
        SYS_mprotect,
        SYS_futex,
        SYS_set_robust_list,
        SYS_rseq,
        SYS_rt_sigprocmask,
        SYS_rt_sigreturn,
        SYS_exit,
        SYS_exit_group,
        // glibc's malloc sizes its arenas by the CPUs it may run on, at the
        // first allocation of a thread beyond the first few; under the
        // sanitizer, each thread reads it as it starts.
        SYS_sched_getaffinity,
        // The signals that end the grabber, read from a signalfd, and the
        // wait on a control message's rest beside the parent's descriptor.
        SYS_signalfd4,
        SYS_rt_sigaction,
        SYS_epoll_create1,
        SYS_epoll_ctl,
        SYS_epoll_pwait,
        // How much the kernel holds for the grabber (FIONREAD on the fanotify
        // group, the record pipe of the tests' device), so that a grabber
        // asleep or behind keeps it bounded.
        SYS_ioctl,
    };
#ifdef SYS_poll
    // x86-64's older forms, which another C library may use for the same.
    for (long older : {SYS_poll, SYS_open, SYS_epoll_wait, SYS_readlink}) calls.push_back(older);
#endif
#if KIV_ADDRESS_SANITIZER
    // The sanitizer runtime's own: its reports, and the leak check at the
    // end, which stops the process's threads from a task of its own.
    const long runtime[] = {
        SYS_getpid,     SYS_gettid,      SYS_clone,       SYS_ptrace,       SYS_wait4,
        SYS_prctl,      SYS_sched_yield, SYS_sigaltstack, SYS_rt_sigaction, SYS_readlink,
        SYS_readlinkat, SYS_getrusage,   SYS_tgkill,      SYS_nanosleep,    SYS_clock_nanosleep,
        SYS_uname,      SYS_getrlimit,   SYS_prlimit64,   SYS_dup,          SYS_dup2,
        SYS_pipe2,      SYS_unlink,      SYS_stat,        SYS_lstat,        SYS_getdents,
    };
    calls.insert(calls.end(), std::begin(runtime), std::end(runtime));
#endif
    std::vector<AllowedCall> allowed;
    for (long number : calls) allowed.push_back(AllowedCall{number, kAnyArgument});
    // prctl only to set the signal that tells of the parent's death.
    allowed.push_back(AllowedCall{SYS_prctl, PR_SET_PDEATHSIG});
    return allowed;
}

}  // namespace KivFileEvent
