// The latest payload of the events the application names as state: kept by the shell so
// that a page loaded again after its web process ended starts from what the other windows
// already have, and catches up on what changed while it was loading.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config.hpp"

namespace pelmora::shell {

class RetainedEvents {
public:
    explicit RetainedEvents(std::vector<RetainedEvent> events = {});

    bool retains(std::string_view event) const;

    // An event emitted to every window; kept when it is one of the names. An event sent to one
    // window only is not what every window has been told, so it is never recorded. A payload
    // that the event's own filter finds holds no state is not kept either: the last state
    // stays, so a page loaded again never starts from something the pages could not have sent.
    void record(std::string_view event, const nlohmann::ordered_json& payload);

    // The payload kept for `event`, if one has been emitted.
    std::optional<nlohmann::ordered_json> latest(std::string_view event) const;

    // {event: payload} of every retained event emitted so far, for the page of `window` that is
    // being loaded again. What it was given is remembered, so that its listeners can catch up.
    nlohmann::ordered_json hand_over(std::string_view window);

    // The page of `window` registered a listener for `event`: the payload to deliver to it now,
    // when the event was emitted after the hand-over (the page was not listening yet and missed
    // it). Nothing for a window that was handed nothing.
    std::optional<nlohmann::ordered_json> catch_up(std::string_view window, std::string_view event) const;

    // The window's page is no longer the one handed over to (a load of its own, or closed).
    void end_hand_over(std::string_view window);

private:
    struct Kept {
        nlohmann::ordered_json payload;
        std::uint64_t serial = 0;  // which emission it came from; 0: none yet
    };
    std::vector<RetainedEvent> events_;
    std::map<std::string, Kept, std::less<>> kept_;
    std::uint64_t emissions_ = 0;
    // Per window handed over to: event -> serial it was given (absent: not given).
    std::map<std::string, std::map<std::string, std::uint64_t, std::less<>>, std::less<>> given_;
};

}  // namespace pelmora::shell
