/*
 * Hands out the injected scripts from a table of compressed assets built into the program. A
 * script that cannot be loaded ends the process, so callers get a script or do not return.
 */
#include "page_api.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <utility>

#include "assets.hpp"
#include "embedded_assets.hpp"
#include "script_text.hpp"

namespace pelmora::shell {

std::span<const CompressedAsset> page_api_scripts();

namespace {

constexpr std::string_view kRestoredStatePlaceholder = "RESTORED_STATE_LITERAL";

// The scripts are part of the build: one missing or damaged is a build fault.
std::string page_api_script(std::string_view key) {
    // Built once, on the first call, and shared by all three script functions.
    static const AssetTable table(page_api_scripts());
    std::optional<Asset> script = table.load(key);
    if (!script) {
        // A string_view need not end in a null character, so the length is passed along with the
        // data.
        std::fprintf(stderr, "pelmora: page API script %.*s missing from the build\n", static_cast<int>(key.size()),
                     key.data());
        std::abort();
    }
    return std::move(script->bytes);
}

}  // namespace

std::string core_api_script() { return page_api_script("/core_api.js"); }

std::string restored_state_script(const nlohmann::ordered_json& restored) {
    std::string script = page_api_script("/restored_state.js");
    const std::size_t at = script.find(kRestoredStatePlaceholder);
    if (at == std::string::npos) {
        std::fprintf(stderr, "pelmora: the restored-state script has no placeholder\n");
        std::abort();
    }
    // The JSON text goes in as a quoted JavaScript string, not as an object literal, and replaces
    // only the first placeholder.
    return script.replace(at, kRestoredStatePlaceholder.size(), js_string_literal(json_text(restored)));
}

std::string opener_api_script() { return page_api_script("/opener_api.js"); }

}  // namespace pelmora::shell
