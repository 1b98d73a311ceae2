#include "framework_search.hpp"

#include <dlfcn.h>
#include <sys/auxv.h>

#include <cstdlib>
#include <iostream>

#include "utf8.hpp"

namespace pelmora {
namespace {

constexpr std::string_view kFrameworkInBundle = "Frameworks/Syphon.framework/Syphon";
constexpr std::string_view kFrameworkInLibrary = "/Library/Frameworks/Syphon.framework/Syphon";

// The path without its last component, by component: repeated and trailing separators and
// inner "." components do not count; a root or an empty path has no parent. A single
// relative component has the empty path as its parent.
std::optional<std::string_view> parent_of(std::string_view path) {
    struct Span {
        std::size_t begin;
        std::size_t end;
    };
    std::vector<Span> components;
    const bool rooted = !path.empty() && path.front() == '/';
    std::size_t at = 0;
    while (at < path.size()) {
        while (at < path.size() && path[at] == '/') {
            ++at;
        }
        const std::size_t begin = at;
        while (at < path.size() && path[at] != '/') {
            ++at;
        }
        if (begin == at) {
            break;
        }
        const std::string_view part = path.substr(begin, at - begin);
        const bool leading_dot = !rooted && begin == 0;
        if (part == "." && !leading_dot) {
            continue;
        }
        components.push_back({begin, at});
    }
    if (components.empty()) {
        return std::nullopt;
    }
    if (components.size() == 1) {
        return rooted ? path.substr(0, 1) : path.substr(0, 0);
    }
    return path.substr(0, components[components.size() - 2].end);
}

std::string join(std::string_view directory, std::string_view relative) {
    std::string joined(directory);
    if (!joined.empty() && joined.back() != '/') {
        joined.push_back('/');
    }
    joined.append(relative);
    return joined;
}

}  // namespace

std::vector<std::string> syphon_framework_candidates(std::optional<std::string_view> executable_path,
                                                     std::optional<std::string_view> home) {
    const std::string_view home_text = home.has_value() && utf8::is_valid(*home) ? *home : std::string_view{};

    std::vector<std::string> candidates;
    if (executable_path.has_value()) {
        if (auto directory = parent_of(*executable_path)) {
            if (auto above = parent_of(*directory)) {
                std::string joined = join(*above, kFrameworkInBundle);
                if (utf8::is_valid(joined)) {
                    candidates.push_back(std::move(joined));
                }
            }
        }
    }
    candidates.push_back(std::string(home_text) + std::string(kFrameworkInLibrary));
    candidates.emplace_back(kFrameworkInLibrary);
    return candidates;
}

bool open_library_now(const char* path) {
    // Never closed: the framework's classes must stay registered for the life of the process.
    return dlopen(path, RTLD_NOW) != nullptr;
}

std::optional<std::string> load_first_candidate(const std::vector<std::string>& candidates, const LibraryOpener& open,
                                                std::ostream& out, std::ostream& err) {
    for (const auto& candidate : candidates) {
        if (candidate.find('\0') != std::string::npos) {
            continue;
        }
        if (open(candidate.c_str())) {
            out << "Successfully loaded Syphon framework dynamically from: " << candidate << '\n';
            out.flush();
            return candidate;
        }
    }
    err << "Warning: Syphon framework could not be loaded dynamically via dlopen.\n";
    err.flush();
    return std::nullopt;
}

std::optional<std::string> executable_path() {
    // AT_EXECFN is the path exactly as it was given to execve: links and relative parts are
    // left as they are, which is what the bundle layout needs. /proc/self/exe would be the
    // resolved file and would find the framework beside a link's target instead.
    const auto* given = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    if (given == nullptr) {
        return std::nullopt;
    }
    return std::string(given);
}

void load_syphon_framework() {
    const char* home = std::getenv("HOME");
    const auto path = executable_path();
    const auto candidates =
        syphon_framework_candidates(path.has_value() ? std::optional<std::string_view>(*path) : std::nullopt,
                                    home != nullptr ? std::optional<std::string_view>(home) : std::nullopt);
    load_first_candidate(candidates, &open_library_now, std::cout, std::cerr);
}

}  // namespace pelmora
