// Finding and loading the Syphon framework at start-up: the application's own Frameworks
// folder, then the account's, then the system's; one line says which, or that none loaded.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora {

// Searches, loads the first candidate that opens, and prints the success line on standard
// output or the warning line on standard error. Never fails.
void load_syphon_framework();

// The places to try, in order. `executable_path` is the path as the process was started
// (nullopt when unknown), `home` the value of HOME (nullopt when unset). Pure.
std::vector<std::string> syphon_framework_candidates(std::optional<std::string_view> executable_path,
                                                     std::optional<std::string_view> home);

// Opens one candidate (a NUL-terminated path); true when it loaded.
using LibraryOpener = std::function<bool(const char* path)>;
// dlopen(path, RTLD_NOW); the handle is kept open for the life of the process.
bool open_library_now(const char* path);

// Tries the candidates in order, skipping any that holds a NUL byte, and writes exactly one
// line: the success line to `out` or the warning line to `err`. Returns what loaded.
std::optional<std::string> load_first_candidate(const std::vector<std::string>& candidates, const LibraryOpener& open,
                                                std::ostream& out, std::ostream& err);

// The executable's path as it was started (not resolved), or nullopt.
std::optional<std::string> executable_path();

}  // namespace pelmora
