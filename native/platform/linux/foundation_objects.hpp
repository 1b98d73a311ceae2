// The UTF-8 NSString of our Linux Foundation as a C++ object: its state behind the messages,
// for the class (foundation.cpp) and the tests that read it.
#pragma once

#include <string>

#include "objc_classes.hpp"

namespace pelmora::objc {

struct StringObject final : Object {
    std::string text;  // valid UTF-8
};

}  // namespace pelmora::objc
