// How much a picture-sized copy costs into memory the process has just been given, against
// the same copy into memory it has already touched. On the virtual machines we run on,
// every first touch of a page is expensive, and the difference explains most of where an
// upload's time goes (see README.md, "End-to-end latency").
//
//   fresh_copy_bench [rounds, default 10]
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr std::size_t kFrameBytes = 1230 * 1440 * 4;

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    std::vector<unsigned char> source(kFrameBytes, 0x5a);
    std::vector<double> fresh, warm, huge;
    for (int i = 0; i < rounds; ++i) {
        void* mem = mmap(nullptr, kFrameBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mem == MAP_FAILED) {
            std::perror("mmap");
            return 1;
        }
        auto t = std::chrono::steady_clock::now();
        std::memcpy(mem, source.data(), kFrameBytes);
        fresh.push_back(ms_since(t));
        source[static_cast<std::size_t>(i)] ^= 1;
        t = std::chrono::steady_clock::now();
        std::memcpy(mem, source.data(), kFrameBytes);
        warm.push_back(ms_since(t));
        munmap(mem, kFrameBytes);

        // The same fresh copy into memory marked for huge pages (2 MiB aligned).
        const std::size_t span = kFrameBytes + (std::size_t{2} << 20);
        void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (raw == MAP_FAILED) {
            std::perror("mmap");
            return 1;
        }
        const auto aligned = (reinterpret_cast<std::uintptr_t>(raw) + (std::uintptr_t{2} << 20) - 1) &
                             ~((std::uintptr_t{2} << 20) - 1);
        void* hp = reinterpret_cast<void*>(aligned);
        madvise(hp, kFrameBytes, MADV_HUGEPAGE);
        t = std::chrono::steady_clock::now();
        std::memcpy(hp, source.data(), kFrameBytes);
        huge.push_back(ms_since(t));
        munmap(raw, span);
    }
    std::printf("copy of %zu bytes, median of %d rounds:\n", kFrameBytes, rounds);
    std::printf("  into freshly mapped memory      %7.2f ms\n", median(fresh));
    std::printf("  into the same memory again      %7.2f ms\n", median(warm));
    std::printf("  fresh, marked for huge pages    %7.2f ms\n", median(huge));
    return 0;
}
