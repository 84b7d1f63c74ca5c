#pragma once

#include "ProcessPipeCommunication.h"

// Blocks without time limit until the control pipe or the kernel descriptor
// can be read. The pipe is watched only while inputPair.valid is set, the
// kernel descriptor only when it is not -1; the caller keeps the set from being
// empty. A hang-up on the pipe counts as readable, so that the next receive
// meets the end of the pipe. Returns false when poll() failed (printed);
// readiness flags are cleared first and set only for readable descriptors.
bool WaitForData(ProcessPipe::PipePair& inputPair, int kernelDescriptor, bool& pipeReady, bool& kernelReady);
