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
namespace KivFileEvent {

// Event types.
constexpr int32_t FSE_CREATE_FILE = 0;
constexpr int32_t FSE_DELETE = 1;
constexpr int32_t FSE_RENAME = 3;
constexpr int32_t FSE_CONTENT_MODIFIED = 4;
constexpr int32_t FSE_CREATE_DIR = 7;
constexpr int32_t FSE_EVENTS_DROPPED = 999;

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
