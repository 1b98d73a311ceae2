// Linked like the application: the loader must have brought the framework image in before
// main, so its class is known without any dlopen.
#include <cstdio>

#include "objc_runtime.hpp"

int main() {
    const bool known = pelmora::objc::objc_getClass("SyphonMetalServer") != pelmora::objc::nil;
    std::puts(known ? "SyphonMetalServer registered" : "SyphonMetalServer missing");
    return known ? 0 : 1;
}
