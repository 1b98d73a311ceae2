#include "retained_events.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace pelmora::shell {

std::optional<nlohmann::ordered_json> called_numbers_to_keep(const nlohmann::ordered_json& payload) {
    constexpr std::int64_t kHighest = 75;
    if (!payload.is_object())
        return std::nullopt;
    auto list = nlohmann::ordered_json::array();
    const auto numbers = payload.find("numbers");
    if (numbers != payload.end() && !numbers->is_null()) {
        if (!numbers->is_array() || numbers->size() > static_cast<std::size_t>(kHighest))
            return std::nullopt;
        std::array<bool, kHighest + 1> called{};
        for (const auto& n : *numbers) {
            // Integers only: the pages' numbers are written without a fraction or exponent.
            if (!n.is_number_integer())
                return std::nullopt;
            const bool in_range =
                n.is_number_unsigned() ? n.get<std::uint64_t>() <= kHighest : n.get<std::int64_t>() <= kHighest;
            const std::int64_t value = in_range ? n.get<std::int64_t>() : 0;
            if (value < 1 || called[static_cast<std::size_t>(value)])
                return std::nullopt;
            called[static_cast<std::size_t>(value)] = true;
            list.push_back(value);
        }
    }
    return nlohmann::ordered_json{{"numbers", std::move(list)}};
}

RetainedEvents::RetainedEvents(std::vector<std::string> names) : names_(std::move(names)) {}

bool RetainedEvents::retains(std::string_view event) const {
    return std::find(names_.begin(), names_.end(), event) != names_.end();
}

void RetainedEvents::record(std::string_view event, const nlohmann::ordered_json& payload) {
    if (!retains(event))
        return;
    std::optional<nlohmann::ordered_json> keep;
    if (event == kCalledNumbersEvent) {
        keep = called_numbers_to_keep(payload);
        if (!keep)
            return;
    }
    auto it = kept_.find(event);
    if (it == kept_.end())
        it = kept_.emplace(std::string(event), Kept{}).first;
    it->second.payload = keep ? std::move(*keep) : payload;
    it->second.serial = ++emissions_;
}

std::optional<nlohmann::ordered_json> RetainedEvents::latest(std::string_view event) const {
    const auto it = kept_.find(event);
    if (it == kept_.end())
        return std::nullopt;
    return it->second.payload;
}

nlohmann::ordered_json RetainedEvents::hand_over(std::string_view window) {
    auto snapshot = nlohmann::ordered_json::object();
    std::map<std::string, std::uint64_t, std::less<>> given;
    // In the configured order, so the same state always reads the same.
    for (const auto& name : names_) {
        const auto it = kept_.find(name);
        if (it == kept_.end())
            continue;
        snapshot[name] = it->second.payload;
        given[name] = it->second.serial;
    }
    given_.insert_or_assign(std::string(window), std::move(given));
    return snapshot;
}

std::optional<nlohmann::ordered_json> RetainedEvents::catch_up(std::string_view window, std::string_view event) const {
    const auto page = given_.find(window);
    if (page == given_.end())
        return std::nullopt;
    const auto kept = kept_.find(event);
    if (kept == kept_.end())
        return std::nullopt;
    const auto given = page->second.find(event);
    if (given != page->second.end() && given->second == kept->second.serial)
        return std::nullopt;
    return kept->second.payload;
}

void RetainedEvents::end_hand_over(std::string_view window) {
    const auto it = given_.find(window);
    if (it != given_.end())
        given_.erase(it);
}

}  // namespace pelmora::shell
