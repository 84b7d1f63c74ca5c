#pragma once

#include <cstddef>
#include <sys/mman.h>

// The kernel reads' target: zero-filled memory whose pages the system hands
// out only when a read first reaches them, so a buffer sized for the largest
// batch costs what the batches use. Move-free and copy-free; data() is null
// when the memory could not be had.
class ReadBuffer {
public:
    explicit ReadBuffer(size_t size) : size_(size) {
        void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) return;
        data_ = static_cast<char*>(memory);
#ifdef MADV_NOHUGEPAGE
        // A huge page would make the first small read fault in all of it.
        madvise(memory, size, MADV_NOHUGEPAGE);
#endif
    }
    ~ReadBuffer() {
        if (data_ != nullptr) munmap(data_, size_);
    }
    ReadBuffer(const ReadBuffer&) = delete;
    ReadBuffer& operator=(const ReadBuffer&) = delete;

    char* data() const {
        return data_;
    }
    size_t size() const {
        return size_;
    }

private:
    char* data_ = nullptr;
    size_t size_;
};
