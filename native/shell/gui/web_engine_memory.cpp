#include "web_engine_memory.hpp"

#include <array>
#include <cstdlib>
#include <string_view>

#include "child_environment.hpp"

namespace pelmora::shell {

namespace {

struct EnvironmentSetting {
    const char* name;
    const char* value;
};

// Every picture the display page sends is copied several times inside WebKit (read back from
// the canvas, taken as the request body, encoded into the message to the network process,
// decoded there), each time into a block of 7 MB. WebKit's own allocator gives such blocks
// back to the system soon after they are freed, so each copy of the next picture faulted its
// pages in again; on virtual machines a first touch costs 10-20 us a page, 20-30 ms a copy.
//
// Malloc=1 makes WebKit use the C library's allocator, and the tunables make that keep them:
//   mmap_threshold 32 MiB  blocks up to 32 MiB come from the heap, not from mappings of
//                          their own that free() unmaps
//   trim_threshold 1 GiB   free() leaves the heap's top in place instead of returning it
//   hugetlb=1              heap memory is advised as transparent huge pages, so a heap that
//                          grows faults in 2 MiB at a time
// Each was measured on its own (bench/README.md, "End-to-end latency"); others that were tried
// and gave nothing measurable are left out.
//
// Safe here because these processes run nothing but our own pages: WebKit's allocator also
// hardens the engine against hostile content (typed-array memory caged apart, heaps split by
// object type), and that hardening is off with Malloc=1. Our views load only the pages
// embedded in this executable, navigation anywhere else is refused (each window's machine, on
// WebKit's decide-policy signal: window_glue.cpp), and the one request they make goes to our
// own loopback listener, whose answer is not read. The C library's own heap checks stay on;
// the tunables change only sizes and advice.
//
// The C library reads GLIBC_TUNABLES when a process starts: this process keeps its own heap as
// it was, only the processes started after this call get the tunables.
constexpr std::array kSettings{
    EnvironmentSetting{"Malloc", "1"},
    EnvironmentSetting{"GLIBC_TUNABLES",
                       "glibc.malloc.hugetlb=1:glibc.malloc.mmap_threshold=33554432:"
                       "glibc.malloc.trim_threshold=1073741824"},
};

// Programs started for the pages (the opener) get the environment without these.
static_assert(kSettings.size() == kWebEngineOnlyVariables.size() &&
              std::string_view(kSettings[0].name) == kWebEngineOnlyVariables[0] &&
              std::string_view(kSettings[1].name) == kWebEngineOnlyVariables[1]);

}  // namespace

void configure_web_engine_memory() {
    // Overwritten, never read: whatever the user's environment held for these is replaced.
    for (const EnvironmentSetting& s : kSettings)
        setenv(s.name, s.value, 1);
}

}  // namespace pelmora::shell
