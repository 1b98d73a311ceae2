/*
 * Keeps the pages' listeners in one list and turns emitted events into scripts, which it returns
 * for the caller to run. listen adds an entry, unlisten and forget_window remove entries, and emit
 * and emit_to go through the list in registration order. emit also records the payload with the
 * retained events, from which listen gives a late listener what it missed.
 */
#include "event_bus.hpp"

#include <algorithm>

#include "script_text.hpp"

namespace pelmora::shell {

bool valid_event_name(std::string_view name) {
    if (name.empty())
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
               c == ':' || c == '_';
    });
}

std::string delivery_script(std::string_view event, std::uint64_t listener_id, const nlohmann::ordered_json& payload) {
    const nlohmann::ordered_json message = {{"event", std::string(event)}, {"id", listener_id}, {"payload", payload}};
    return "window.__PELMORA_INTERNALS__&&window.__PELMORA_INTERNALS__.deliver(" +
           js_string_literal(json_text(message)) + ");";
}

std::vector<Delivery> EventBus::listen(std::string_view window, std::string_view event, std::uint64_t id) {
    for (const auto& l : listeners_) {
        // The event is not compared: once a window has id 4 for one event, listening with id 4 for
        // another adds nothing. The same id in another window is accepted.
        if (l.window == window && l.id == id)
            return {};  // a page registers each id once
    }
    listeners_.push_back({std::string(window), std::string(event), id});
    std::vector<Delivery> out;
    if (auto missed = retained_.catch_up(window, event)) {
        out.push_back({std::string(window), delivery_script(event, id, *missed)});
    }
    return out;
}

bool EventBus::unlisten(std::string_view window, std::string_view event, std::uint64_t id) {
    const auto it = std::find_if(listeners_.begin(), listeners_.end(), [&](const Listener& l) {
        return l.window == window && l.event == event && l.id == id;
    });
    if (it == listeners_.end())
        return false;
    listeners_.erase(it);
    return true;
}

void EventBus::forget_window(std::string_view window) {
    std::erase_if(listeners_, [&](const Listener& l) { return l.window == window; });
}

std::vector<Delivery> EventBus::emit(std::string_view event, const nlohmann::ordered_json& payload) {
    // Recorded before the listeners are searched, so the payload reaches the retained events even
    // when nobody listens yet.
    retained_.record(event, payload);
    std::vector<Delivery> out;
    for (const auto& l : listeners_) {
        if (l.event == event)
            out.push_back({l.window, delivery_script(event, l.id, payload)});
    }
    return out;
}

// Does not record the payload: what is sent to one window does not become retained state.
std::vector<Delivery> EventBus::emit_to(std::string_view target, std::string_view event,
                                        const nlohmann::ordered_json& payload) const {
    std::vector<Delivery> out;
    for (const auto& l : listeners_) {
        if (l.window == target && l.event == event) {
            out.push_back({l.window, delivery_script(event, l.id, payload)});
        }
    }
    return out;
}

}  // namespace pelmora::shell
