// The game's names and rules, in one place: the windows the pages live in, the event that
// carries the called numbers between them, and what counts as a game.
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

namespace pelmora {

// The operator's window (control page, status line) and the hidden display window.
inline constexpr const char* kControlWindow = "control";
inline constexpr const char* kDisplayWindow = "main";

// Sent by the control page to every window after each change: {"numbers": [...]}, the called
// numbers in calling order.
inline constexpr const char* kCalledNumbersEvent = "called-numbers-changed";

// A game is on: the payload holds at least one number.
bool numbers_called(const nlohmann::ordered_json& payload);

// What the shell keeps of a payload for a page loaded again: {"numbers": the list} when the
// list is a game (whole numbers 1 to 75, each once, so at most 75 of them; a missing or null
// list is the empty game, as the listeners read it, and other keys are left out, as they
// ignore them); nullopt for anything else.
std::optional<nlohmann::ordered_json> called_numbers_to_keep(const nlohmann::ordered_json& payload);

}  // namespace pelmora
