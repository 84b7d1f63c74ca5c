#pragma once

#include <mutex>

#include "ThreadAnnotations.h"

namespace KivCore {

// std::mutex as the thread-safety analysis knows it: the standard library's
// own carries no annotations, so members guarded by one could not be checked.
class KIV_CAPABILITY("mutex") Mutex {
public:
    void lock() KIV_ACQUIRE() { mutex_.lock(); }
    void unlock() KIV_RELEASE() { mutex_.unlock(); }

private:
    std::mutex mutex_;
};

// Holds a Mutex for the rest of the scope.
class KIV_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) KIV_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() KIV_RELEASE() { mutex_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& mutex_;
};

}  // namespace KivCore
