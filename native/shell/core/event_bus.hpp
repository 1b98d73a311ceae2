// The event bus between the pages: who listens to what, and the script that delivers an
// emitted event to one listener.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "retained_events.hpp"

namespace pelmora::shell {

// Event names: non-empty, letters, digits, '-', '/', ':' and '_' only.
bool valid_event_name(std::string_view name);

// One script to run in one window's page.
struct Delivery {
    std::string window;
    std::string script;
};

// Script that hands {event, id, payload} to the page's listener `id`. The event object
// travels as a JSON string literal parsed by the page; nothing of it is script text.
std::string delivery_script(std::string_view event, std::uint64_t listener_id, const nlohmann::ordered_json& payload);

class EventBus {
public:
    // `retained`: the events whose latest payload the bus keeps (see RetainedEvents).
    explicit EventBus(std::vector<RetainedEvent> retained = {}) : retained_(std::move(retained)) {}

    // Listener ids are chosen by the page and unique within its window. Returns what the new
    // listener must be given at once: a retained event its page missed while being loaded again.
    std::vector<Delivery> listen(std::string_view window, std::string_view event, std::uint64_t id);
    // Returns false when no such listener was registered.
    bool unlisten(std::string_view window, std::string_view event, std::uint64_t id);
    // A window's page went away (reload, close): its listeners with it.
    void forget_window(std::string_view window);

    // To every listener of `event` in every window, in registration order; kept when retained.
    std::vector<Delivery> emit(std::string_view event, const nlohmann::ordered_json& payload);
    // To the listeners of `event` in the window labelled `target` only.
    std::vector<Delivery> emit_to(std::string_view target, std::string_view event,
                                  const nlohmann::ordered_json& payload) const;

    // For a page of `window` loaded again after its web process ended: the retained payloads,
    // {event: payload}; its listeners then catch up on what is emitted until they listen.
    nlohmann::ordered_json hand_over(std::string_view window) { return retained_.hand_over(window); }
    void end_hand_over(std::string_view window) { retained_.end_hand_over(window); }
    const RetainedEvents& retained() const { return retained_; }

private:
    struct Listener {
        std::string window;
        std::string event;
        std::uint64_t id;
    };
    std::vector<Listener> listeners_;
    RetainedEvents retained_;
};

}  // namespace pelmora::shell
