// The game's windows and its retained event as the application configures them, for the
// shell's tests.
#pragma once

#include <string>
#include <vector>

#include "config.hpp"
#include "game.hpp"

namespace pelmora::test {

inline constexpr const char* kCalled = kCalledNumbersEvent;
inline constexpr const char* kControl = kControlWindow;
inline constexpr const char* kDisplay = kDisplayWindow;

// Events retained as the application retains them: the game's event with the game's filter,
// any other event kept as it comes.
inline std::vector<shell::RetainedEvent> retaining(const std::vector<std::string>& names) {
    std::vector<shell::RetainedEvent> out;
    for (const auto& name : names)
        out.push_back({name, name == kCalled ? &called_numbers_to_keep : nullptr});
    return out;
}

}  // namespace pelmora::test
