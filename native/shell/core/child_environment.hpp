// The environment of programs the application starts that are not the web engine (the
// opener's xdg-open and whatever it starts: a browser, a file manager).
#pragma once

#include <array>
#include <string_view>
#include <vector>

namespace pelmora::shell {

// Set by the shell for the web engine's processes only (gui/web_engine_memory.cpp): they take
// WebKit off its own, hardened allocator, which is right for our own pages and wrong for a
// browser that loads anything.
inline constexpr std::array<std::string_view, 2> kWebEngineOnlyVariables = {"Malloc", "GLIBC_TUNABLES"};

// `env` (a null-terminated NAME=value array, such as environ) without those variables; the
// pointers are env's own, the result ends with a null pointer.
std::vector<char*> environment_for_other_programs(char* const* env);

}  // namespace pelmora::shell
