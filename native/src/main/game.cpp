/*
 * Both functions judge the same payload, but not equally strictly. The quit question only needs to
 * know that the list has an entry, while the copy kept for a reloaded page is rebuilt number by
 * number. A list of [99] therefore counts as called numbers for the first and is refused by the
 * second.
 */
#include "game.hpp"

#include <array>
#include <cstdint>

namespace pelmora {

bool numbers_called(const nlohmann::ordered_json& payload) {
    if (!payload.is_object())
        return false;
    const auto it = payload.find("numbers");
    return it != payload.end() && it->is_array() && !it->empty();
}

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
            // Unsigned values are compared as unsigned, since a huge one could turn negative in an
            // int64. 76 becomes 0 and is refused below; -3 stays -3 and is refused before it can
            // index the array.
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

}  // namespace pelmora
