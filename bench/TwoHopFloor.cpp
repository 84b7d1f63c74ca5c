// The least that a watcher of two processes does per change: a child reads
// fanotify (the grabber's group flags and mask, a filesystem mark) and writes
// a line per record into a pipe; the parent copies what comes to its
// standard output. No paths are resolved, no state is kept, every call
// blocks. Beside fsgrab and inotifywait in the end-to-end bench, its figures
// are what the hop from a child to its parent costs by itself on this
// machine.
//
//   kiv_two_hop_floor DIR    prints "C name", "M name", "D name", "R new-name"
//                            for changes of the filesystem that holds DIR

#include <fcntl.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// The name after a record's directory handle, for the info types that carry one.
const char* NameOf(const char* info, uint8_t type) {
    if (type != FAN_EVENT_INFO_TYPE_DFID_NAME && type != FAN_EVENT_INFO_TYPE_NEW_DFID_NAME) return nullptr;
    const char* handle = info + sizeof(fanotify_event_info_fid);
    uint32_t handleBytes;
    std::memcpy(&handleBytes, handle, sizeof handleBytes);
    return handle + sizeof(file_handle) + handleBytes;
}

// Reads and relays until the queue fails; one write per read.
int Relay(int group, int out) {
    static char buffer[64 * 1024];
    static char lines[256 * 1024];
    for (;;) {
        const ssize_t got = read(group, buffer, sizeof buffer);
        if (got <= 0) return 1;
        size_t used = 0;
        for (ssize_t at = 0; at < got;) {
            fanotify_event_metadata metadata;
            std::memcpy(&metadata, buffer + at, sizeof metadata);
            const char* name = nullptr;
            for (uint32_t info = metadata.metadata_len; info < metadata.event_len;) {
                fanotify_event_info_header header;
                std::memcpy(&header, buffer + at + info, sizeof header);
                if (header.len == 0) break;
                if (const char* found = NameOf(buffer + at + info, header.info_type)) name = found;
                info += header.len;
            }
            const struct {
                uint64_t bit;
                char letter;
            } letters[] = {{FAN_CREATE, 'C'}, {FAN_MODIFY, 'M'}, {FAN_DELETE, 'D'}, {FAN_RENAME, 'R'}};
            for (const auto& kind : letters)
                if (name != nullptr && (metadata.mask & kind.bit) != 0 && used + 300 < sizeof lines) {
                    const int length = std::snprintf(lines + used, sizeof lines - used, "%c %s\n", kind.letter, name);
                    if (length > 0) used += static_cast<size_t>(length);
                }
            at += metadata.event_len;
        }
        if (used > 0 && write(out, lines, used) != static_cast<ssize_t>(used)) return 1;
    }
}

// Copies the pipe to standard output until it ends.
int Copy(int in) {
    static char buffer[256 * 1024];
    for (;;) {
        const ssize_t got = read(in, buffer, sizeof buffer);
        if (got <= 0) return got == 0 ? 0 : 1;
        if (write(STDOUT_FILENO, buffer, static_cast<size_t>(got)) != got) return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: kiv_two_hop_floor DIR (as root)\n");
        return 2;
    }
    const int group = fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_REPORT_DFID_NAME_TARGET,
                                    O_RDONLY | O_LARGEFILE | O_CLOEXEC);
    if (group < 0 || fanotify_mark(group, FAN_MARK_ADD | FAN_MARK_FILESYSTEM,
                                   FAN_CREATE | FAN_DELETE | FAN_RENAME | FAN_MODIFY | FAN_ONDIR, AT_FDCWD,
                                   argv[1]) != 0) {
        std::perror("fanotify");
        return 1;
    }
    int hop[2];
    if (pipe2(hop, O_CLOEXEC) != 0) return 1;
    const pid_t child = fork();
    if (child < 0) return 1;
    if (child == 0) {
        // It ends with its parent, whom the bench stops.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(hop[0]);
        _exit(Relay(group, hop[1]));
    }
    close(group);
    close(hop[1]);
    const int copied = Copy(hop[0]);
    waitpid(child, nullptr, 0);
    return copied;
}
