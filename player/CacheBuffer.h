// A fixed ring of reusable objects between one writer and one reader. Neither side ever
// blocks on the other: a full or empty ring, or a slot already held, simply yields nothing.
// At most quantity − 1 objects hold data at a time.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

template <class T> class CacheBuffer {
public:
    // `quantity` instances of T, each made with its plain constructor.
    explicit CacheBuffer(int quantity) {
        for (int i = 0; i < quantity; ++i)
            buffers_.push_back(std::make_unique<T>());
    }
    ~CacheBuffer() {
        // Whoever still holds a slot must have given it back before the objects go.
        std::lock_guard read(readLock_);
        std::lock_guard write(writeLock_);
        std::lock_guard ring(ringLock_);
    }
    CacheBuffer(const CacheBuffer&) = delete;
    CacheBuffer& operator=(const CacheBuffer&) = delete;

    T* tryGetWriteBuffer() {
        std::lock_guard ring(ringLock_);
        if ((writeIndex_ + 1) % quantity() != readIndex_ && writeLock_.try_lock())
            return buffers_[writeIndex_].get();
        return nullptr;
    }
    void putWriteBuffer() {
        std::lock_guard ring(ringLock_);
        writeIndex_ = (writeIndex_ + 1) % quantity();
        writeLock_.unlock();
    }
    T* tryGetReadBuffer() {
        std::lock_guard ring(ringLock_);
        if (writeIndex_ != readIndex_ && readLock_.try_lock())
            return buffers_[readIndex_].get();
        return nullptr;
    }
    void putReadBuffer() {
        std::lock_guard ring(ringLock_);
        readIndex_ = (readIndex_ + 1) % quantity();
        readLock_.unlock();
    }
    // Empties the ring; waits while a writer or reader holds its slot. The slot locks come
    // before the ring lock: a holder gives its slot back under the ring lock, so waiting
    // for a slot while holding the ring lock would never end.
    void reset() {
        std::lock_guard read(readLock_);
        std::lock_guard write(writeLock_);
        std::lock_guard ring(ringLock_);
        writeIndex_ = 0;
        readIndex_ = 0;
    }

    int quantity() const { return static_cast<int>(buffers_.size()); }
    // No object holds data (a slot being written does not count yet).
    bool isEmpty() {
        std::lock_guard ring(ringLock_);
        return writeIndex_ == readIndex_;
    }

private:
    std::vector<std::unique_ptr<T>> buffers_;
    int writeIndex_ = 0;
    int readIndex_ = 0;
    std::mutex ringLock_;
    std::mutex writeLock_;
    std::mutex readLock_;
};
