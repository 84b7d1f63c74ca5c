#pragma once

#include <string>
#include <vector>

#include "MsgComm.h"
#include "WatchList.h"

// Walks one batch of kernel records and sends one file-event message for each
// reportable record under a watch, in record order. Reads no byte outside the batch.
void SendSignal(MsgComm& channel, std::vector<FSGrabEntry>& watchList, const char* buffer, int length);
