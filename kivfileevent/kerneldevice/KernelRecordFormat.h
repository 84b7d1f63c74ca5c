#pragma once

#include <cstdint>

// The records an event device delivers, one batch per read, laid out as the
// kernel writes them: host byte order and no alignment, so any field may start
// at any byte (readers copy fields out rather than cast).
//
// A record is
//   int32 event type, int32 process id,
//   arguments: uint16 type, uint16 payload length, that many payload bytes,
//   uint16 FSE_ARG_DONE (no length follows it).
// Path arguments hold the path and its zero byte; a mode argument holds a
// uint32 st_mode. A batch is records back to back with nothing between them.
// The decoder reads the paths and nothing of a mode but its type bits.
//
// What a Linux record carries: for each path (two for a rename) the path,
// then FSE_ARG_DEV (uint64, the filesystem's st_dev), FSE_ARG_INO (uint64,
// always 0), FSE_ARG_MODE (S_IFDIR or S_IFREG, from the event's own
// directory bit, nothing else), FSE_ARG_UID and FSE_ARG_GID (uint32, always
// all ones); after the last path one FSE_ARG_INT64, the wall-clock time in
// nanoseconds at which the event was read. Nothing is looked up on disk per
// event. An events-dropped record has process id 0 and no arguments.
namespace KivFileEvent {

// Event types.
constexpr int32_t FSE_CREATE_FILE = 0;
constexpr int32_t FSE_DELETE = 1;
constexpr int32_t FSE_RENAME = 3;
constexpr int32_t FSE_CONTENT_MODIFIED = 4;
constexpr int32_t FSE_CREATE_DIR = 7;
constexpr int32_t FSE_EVENTS_DROPPED = 999;
// Not an event but a directory of the watched trees that the device cannot
// hear: its path, then FSE_ARG_INT32 with the errno that kept it unheard.
constexpr int32_t FSE_UNHEARD_DIRECTORY = 2000;

// Argument types.
constexpr uint16_t FSE_ARG_VNODE = 1;
constexpr uint16_t FSE_ARG_STRING = 2;
constexpr uint16_t FSE_ARG_PATH = 3;
constexpr uint16_t FSE_ARG_INT32 = 4;
constexpr uint16_t FSE_ARG_INT64 = 5;
constexpr uint16_t FSE_ARG_RAW = 6;
constexpr uint16_t FSE_ARG_INO = 7;
constexpr uint16_t FSE_ARG_UID = 8;
constexpr uint16_t FSE_ARG_DEV = 9;
constexpr uint16_t FSE_ARG_MODE = 10;
constexpr uint16_t FSE_ARG_GID = 11;
constexpr uint16_t FSE_ARG_FINFO = 12;
constexpr uint16_t FSE_ARG_DONE = 0xB33F;

// Event type and process id.
constexpr int FSE_RECORD_HEADER_SIZE = 8;

// The file type bits of a mode argument.
constexpr uint32_t FSE_MODE_TYPE_MASK = 0170000;  // S_IFMT
constexpr uint32_t FSE_MODE_DIRECTORY = 0040000;  // S_IFDIR
constexpr uint32_t FSE_MODE_REGULAR = 0100000;    // S_IFREG

}  // namespace KivFileEvent
