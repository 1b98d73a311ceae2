// Keeps the last few freed large buffers for the next allocation of the same size.
//
// Every picture travels in a freshly allocated 7 MB buffer, and the allocator hands such
// blocks straight back to the system when they are freed. The next upload then writes into
// memory the kernel has to map page by page again: about 20 ms per picture on the virtual
// machines we run on (a warm copy of the same size takes under a millisecond). Reusing the
// block that the publisher has just let go keeps those pages mapped.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define PELMORA_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define PELMORA_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define PELMORA_POISON(p, n) ((void)(p), (void)(n))
#define PELMORA_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace pelmora {

class LargeBlockCache {
public:
    // Smaller blocks are left to the allocator, which recycles them well on its own.
    static constexpr std::size_t kMinBytes = std::size_t{1} << 20;
    // Larger ones are not kept: a picture is 7 MB, and a larger body (up to the receiver's
    // 64 MiB) is refused by the publisher anyway; holding on to it would only cost memory.
    static constexpr std::size_t kMaxBytes = std::size_t{16} << 20;
    // Two pictures: the one being published and the one arriving.
    static constexpr std::size_t kSlots = 2;

    // The one cache of the process. Never destroyed: a buffer may be freed by a thread that
    // outlives static destruction.
    static LargeBlockCache& instance() {
        static LargeBlockCache* const cache = new LargeBlockCache;
        return *cache;
    }

    // A block of exactly `bytes`, reused when one is kept, else newly allocated.
    void* allocate(std::size_t bytes) {
        if (cacheable(bytes)) {
            std::lock_guard lock(mutex_);
            for (Slot& slot : slots_) {
                if (slot.block != nullptr && slot.bytes == bytes) {
                    void* block = slot.block;
                    slot = Slot{};
                    PELMORA_UNPOISON(block, bytes);
                    return block;
                }
            }
        }
        return ::operator new(bytes);
    }

    // Keeps the block for a later allocation of its size; when every slot is taken, the
    // oldest kept block goes back to the allocator instead (the newest is the most likely
    // to be needed next, and its pages are the ones most recently used).
    void deallocate(void* block, std::size_t bytes) noexcept {
        if (block == nullptr) {
            return;
        }
        if (!cacheable(bytes)) {
            ::operator delete(block);
            return;
        }
        void* evicted = nullptr;
        std::size_t evicted_bytes = 0;
        {
            std::lock_guard lock(mutex_);
            Slot* target = nullptr;
            for (Slot& slot : slots_) {
                if (slot.block == nullptr) {
                    target = &slot;
                    break;
                }
                if (target == nullptr || slot.age < target->age) {
                    target = &slot;
                }
            }
            evicted = target->block;
            evicted_bytes = target->bytes;
            PELMORA_POISON(block, bytes);
            *target = Slot{block, bytes, ++clock_};
        }
        if (evicted != nullptr) {
            // Poisoned while kept; the allocator may reuse it for anything now.
            PELMORA_UNPOISON(evicted, evicted_bytes);
            ::operator delete(evicted);
        }
    }

private:
    friend struct LargeBlockCacheInspector;  // the tests' read-only view of what is kept

    struct Slot {
        void* block = nullptr;
        std::size_t bytes = 0;
        unsigned long long age = 0;
    };

    static constexpr bool cacheable(std::size_t bytes) { return bytes >= kMinBytes && bytes <= kMaxBytes; }

    std::mutex mutex_;
    std::array<Slot, kSlots> slots_{};
    unsigned long long clock_ = 0;
};

}  // namespace pelmora
