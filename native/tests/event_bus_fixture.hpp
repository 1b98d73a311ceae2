// The event commands over a bus whose deliveries a test reads, and the scripts' argument
// decoded the way the page does, for the tests of the event bus.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "config.hpp"
#include "event_bus.hpp"

namespace pelmora::test {

// The argument of a script that calls the page's `function` (deliver, settle): exactly one
// string literal, decoded as JSON.
inline nlohmann::ordered_json decode_script(const std::string& script, const std::string& function) {
    using json = nlohmann::ordered_json;
    const std::string head = "window.__PELMORA_INTERNALS__&&window.__PELMORA_INTERNALS__." + function + "(";
    EXPECT_EQ(script.rfind(head, 0), 0u) << script;
    EXPECT_EQ(script.substr(script.size() - 2), ");");
    const std::string literal = script.substr(head.size(), script.size() - head.size() - 2);
    // A JS string literal with only \" \\ \n \r \t \uXXXX escapes is a JSON string too.
    const json text = json::parse(literal);
    EXPECT_TRUE(text.is_string());
    return json::parse(text.get<std::string>());
}

// The event commands on a bus retaining `retained`; every script they send is kept in `sent`.
class EventBusFixture : public ::testing::Test {
protected:
    explicit EventBusFixture(std::vector<shell::RetainedEvent> retained = {}) : bus(std::move(retained)) {}

    void SetUp() override {
        shell::add_event_commands(router, bus, [this](const shell::Delivery& d) { sent.push_back(d); });
    }
    shell::Reply call(const std::string& window, const std::string& cmd, nlohmann::ordered_json args) {
        return router.dispatch({window, cmd, std::move(args)});
    }
    std::vector<std::string> windows_reached() const {
        std::vector<std::string> out;
        for (const auto& d : sent)
            out.push_back(d.window);
        return out;
    }

    shell::EventBus bus;
    shell::CommandRouter router;
    std::vector<shell::Delivery> sent;
};

}  // namespace pelmora::test
