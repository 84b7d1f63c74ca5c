#pragma once

#include <cstdint>

// The pipe-fed event device, the backend of the grabber's test build. It reads
// records that a test parent writes, so the real loop runs as a real process.
//
// Contract with the parent that starts a program linked with this backend:
// - Before exec the parent puts the read end of a pipe on PIPE_DEVICE_DESCRIPTOR
//   (dup2). The device "exists" while that descriptor is open: without it the
//   open fails as a missing device does (ENOENT).
// - The clone is granted only on a pipe (either end); any other kind of open
//   file there (a regular file, /dev/null) refuses it with ENOTTY, as an ioctl
//   on a device without the request does.
// - The parent writes batches: a 32-bit length in host byte order, then that
//   many bytes of kernel records. One read of the clone delivers one batch, so
//   a batch of length 0 is a read of 0. A batch cut short by the end of the pipe
//   fails the read with EIO; one longer than the reader's buffer is skipped
//   whole and fails the read with EMSGSIZE.
namespace KivFileEvent {

constexpr int PIPE_DEVICE_DESCRIPTOR = 100;

typedef uint32_t PipeDeviceBatchLength;

}  // namespace KivFileEvent
