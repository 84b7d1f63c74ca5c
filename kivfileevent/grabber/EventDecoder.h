#pragma once

#include <string>
#include <vector>

#include "MsgComm.h"
#include "WatchList.h"

// Walks one batch of kernel records and sends one file-event message for each
// reportable record under a watch, in record order. Reads no byte outside the batch.
void SendSignal(MsgComm& channel, std::vector<FSGrabEntry>& watchList, const char* buffer, int length);

// Walks the arguments of the record that starts at `cursor` in the batch of `length`
// bytes and leaves `cursor` where the walk stopped: after the end marker, or after an
// argument that ends the walk early. Each path argument is matched against the watch
// list; an unmatched one is stored empty, the first into `firstPath` and any later
// one into `secondPath`. Each mode argument sets `isDirectory`; each match
// overwrites `descriptor`. True when the record carried a path argument.
// A record that runs past the end of the batch gives false with `cursor` set to -1;
// the values stored by then are not to be used.
bool GetPath(std::vector<FSGrabEntry>& watchList, const char* buffer, int length, int& cursor, std::string& firstPath,
             std::string& secondPath, bool& isDirectory, KivFileEvent::PathDescriptor& descriptor);
