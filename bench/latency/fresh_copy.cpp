// How much a picture-sized copy costs into memory the process has just been given, against
// the same copy into memory it has already touched. On the virtual machines we run on,
// every first touch of a page is expensive, and the difference explains most of where an
// upload's time goes (see README.md, "End-to-end latency"). Also the copy through a new
// memfd, written by one mapping and read out through another, which is how WebKit hands a
// request body to its network process; whether those pages can be huge is the system's
// choice (/sys/kernel/mm/transparent_hugepage/shmem_enabled, printed with the figures).
//
//   fresh_copy_bench [rounds, default 10]
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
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
    std::vector<unsigned char> out(kFrameBytes, 0x11);
    std::vector<double> fresh, warm, huge, shm_write, shm_read;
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
        const auto aligned =
            (reinterpret_cast<std::uintptr_t>(raw) + (std::uintptr_t{2} << 20) - 1) & ~((std::uintptr_t{2} << 20) - 1);
        void* hp = reinterpret_cast<void*>(aligned);
        madvise(hp, kFrameBytes, MADV_HUGEPAGE);
        t = std::chrono::steady_clock::now();
        std::memcpy(hp, source.data(), kFrameBytes);
        huge.push_back(ms_since(t));
        munmap(raw, span);

        // Through a new memfd: written by its creator, mapped read-only and copied out again.
        const int fd = memfd_create("fresh-copy", MFD_CLOEXEC);
        if (fd < 0 || ftruncate(fd, static_cast<off_t>(kFrameBytes)) != 0) {
            std::perror("memfd");
            return 1;
        }
        void* writer = mmap(nullptr, kFrameBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        void* reader = mmap(nullptr, kFrameBytes, PROT_READ, MAP_SHARED, fd, 0);
        if (writer == MAP_FAILED || reader == MAP_FAILED) {
            std::perror("mmap memfd");
            return 1;
        }
        t = std::chrono::steady_clock::now();
        std::memcpy(writer, source.data(), kFrameBytes);
        shm_write.push_back(ms_since(t));
        t = std::chrono::steady_clock::now();
        std::memcpy(out.data(), reader, kFrameBytes);
        shm_read.push_back(ms_since(t));
        munmap(writer, kFrameBytes);
        munmap(reader, kFrameBytes);
        close(fd);
    }
    std::string shmem_policy = "unknown";
    std::ifstream policy("/sys/kernel/mm/transparent_hugepage/shmem_enabled");
    std::getline(policy, shmem_policy);
    std::printf("copy of %zu bytes, median of %d rounds:\n", kFrameBytes, rounds);
    std::printf("  into freshly mapped memory      %7.2f ms\n", median(fresh));
    std::printf("  into the same memory again      %7.2f ms\n", median(warm));
    std::printf("  fresh, marked for huge pages    %7.2f ms\n", median(huge));
    std::printf("  into a new memfd                %7.2f ms\n", median(shm_write));
    std::printf("  out of it through a 2nd mapping %7.2f ms\n", median(shm_read));
    std::printf("(shmem_enabled: %s)\n", shmem_policy.c_str());
    return 0;
}
