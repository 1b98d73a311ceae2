// The application's compiled-in configuration: identity, the two windows and the pages.
#pragma once

#include "config.hpp"
#include "version.hpp"

namespace pelmora {

inline constexpr const char* kProductName = "Pelmora";
inline constexpr const char* kBundleIdentifier = "org.pelmora.Pelmora";

// Fixed data; the embedded pages come from the table generated at build time.
shell::AppConfig make_configuration();

}  // namespace pelmora
