#include "KivCore.h"

// Kept alone in its object file: a program that defines the hook itself must
// not pull this default in through any other symbol.
KivCore::LogHandler KivCore::pGlobalLogHandler = nullptr;
