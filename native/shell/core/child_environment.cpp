/*
 * Filters an environment array by variable name, dropping the web-engine ones; a null array gives
 * just the null terminator.
 */
#include "child_environment.hpp"

#include <algorithm>

namespace pelmora::shell {

std::vector<char*> environment_for_other_programs(char* const* env) {
    std::vector<char*> kept;
    for (; env != nullptr && *env != nullptr; ++env) {
        const std::string_view entry(*env);
        const bool engine_only =
            std::any_of(kWebEngineOnlyVariables.begin(), kWebEngineOnlyVariables.end(), [&](std::string_view name) {
                // The '=' must follow the name directly: "Malloc=1" is dropped, "Mallocator=1" is
                // kept.
                return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
            });
        if (!engine_only) {
            kept.push_back(*env);
        }
    }
    kept.push_back(nullptr);
    return kept;
}

}  // namespace pelmora::shell
