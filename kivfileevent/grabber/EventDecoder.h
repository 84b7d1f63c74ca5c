#pragma once

#include <functional>
#include <string_view>

#include "FSGrabMsg.h"
#include "WatchList.h"

class MsgComm;

// Receives the decoder's messages one at a time, in record order. The message
// is the decoder's own and lasts only for the call.
typedef std::function<void(const FSGrabMsg& message)> MessageSink;

// Turns batches of kernel records into file-event messages. It keeps only the
// one message it fills for each record in turn, whose strings keep their room
// from one record and one batch to the next: once they have grown to fit, a
// batch costs no allocation.
class EventDecoder {
public:
    // Walks one batch of kernel records and hands one file-event message for
    // each reportable record under a watch to `deliver`. Reads no byte outside
    // the batch, and stops at a record that would run past its end. Returns
    // the number of records walked whole.
    int DecodeBatch(const WatchList& watchList, const char* buffer, int length, const MessageSink& deliver);

private:
    void Send(const MessageSink& deliver, KivFileEvent::EventType event, const FSGrabEntry* watch,
              std::string_view path, std::string_view newPath = {});

    FSGrabMsg message_;
};

// DecodeBatch, sending its messages through the channel as one batch of the
// channel's (see MsgComm::BeginBatch). Returns its count.
int SendSignal(EventDecoder& decoder, MsgComm& channel, const WatchList& watchList, const char* buffer, int length);

// What the argument walk of one record found. Each field is written only by
// the arguments that set it; the paths refer to bytes of the batch.
struct RecordArguments {
    std::string_view firstPath;          // the first path argument; empty when no watch takes it
    std::string_view secondPath;         // the last of any later path arguments, the same way
    bool isDirectory = false;            // the file type of the last mode argument
    int32_t number = 0;                  // the last four-byte FSE_ARG_INT32
    const FSGrabEntry* watch = nullptr;  // the watch of the last path that one takes
};

// Walks the arguments of the record that starts at `cursor` in the batch of `length`
// bytes and leaves `cursor` where the walk stopped: after the end marker, or after an
// argument that ends the walk early. True when the record carried a path argument.
// A record that runs past the end of the batch gives false with `cursor` set to -1;
// the values stored by then are not to be used.
bool GetPath(const WatchList& watchList, const char* buffer, int length, int& cursor, RecordArguments& arguments);
