// The application's compiled-in configuration: identity, the two windows and the pages.
#pragma once

#include "config.hpp"
#include "version.hpp"

namespace pelmora {

inline constexpr const char* kProductName = "Pelmora";
inline constexpr const char* kBundleIdentifier = "org.pelmora.Pelmora";

// A game is on: the payload of called-numbers-changed holds at least one number.
bool numbers_called(const nlohmann::ordered_json& payload);

// Fixed data; the embedded pages come from the table generated at build time.
shell::AppConfig make_configuration();

}  // namespace pelmora
