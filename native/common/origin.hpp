// The origin of the application's own pages: the shell serves them under it, and the frame
// receiver takes uploads from no other page.
#pragma once

#include <string_view>

namespace pelmora {

inline constexpr std::string_view kPageOrigin = "pelmora://localhost";
// The URL scheme the shell registers for them.
inline constexpr std::string_view kPageScheme = kPageOrigin.substr(0, kPageOrigin.find(':'));

}  // namespace pelmora
