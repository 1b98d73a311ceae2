/*
 * Stamps each kept payload with a serial from one shared counter and compares serials to tell what
 * a window has missed. record fills the store; hand_over copies it out and notes, per window, the
 * serial given for each event. catch_up later holds that note against the store, until
 * end_hand_over drops it.
 */
#include "retained_events.hpp"

#include <algorithm>
#include <cstdint>

namespace pelmora::shell {

RetainedEvents::RetainedEvents(std::vector<RetainedEvent> events) : events_(std::move(events)) {}

bool RetainedEvents::retains(std::string_view event) const {
    return std::any_of(events_.begin(), events_.end(), [event](const RetainedEvent& e) { return e.name == event; });
}

void RetainedEvents::record(std::string_view event, const nlohmann::ordered_json& payload) {
    const auto retained =
        std::find_if(events_.begin(), events_.end(), [event](const RetainedEvent& e) { return e.name == event; });
    if (retained == events_.end())
        return;
    // The filter runs before the store is touched, so a rejected payload neither replaces the last
    // state nor uses up a serial.
    std::optional<nlohmann::ordered_json> keep;
    if (retained->keep != nullptr) {
        keep = retained->keep(payload);
        if (!keep)
            return;
    }
    auto it = kept_.find(event);
    if (it == kept_.end())
        it = kept_.emplace(std::string(event), Kept{}).first;
    it->second.payload = keep ? std::move(*keep) : payload;
    // Payloads are not compared: one handed over with serial 3 and emitted again unchanged gets a
    // higher serial and counts as missed.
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
    for (const auto& retained : events_) {
        const auto it = kept_.find(retained.name);
        if (it == kept_.end())
            continue;
        snapshot[retained.name] = it->second.payload;
        given[retained.name] = it->second.serial;
    }
    // Stored even when nothing was kept yet: the empty note still lets catch_up deliver an event
    // first emitted later.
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
    // An event absent from the note was first kept after the hand-over, so it is delivered. The
    // note is not updated here, so asking again returns the payload again.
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
