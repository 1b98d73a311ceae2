// The application's compiled-in configuration.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "assets.hpp"
#include "configuration.hpp"
#include "game.hpp"
#include "quitting.hpp"
#include "retained_events.hpp"

TEST(Configuration, IdentityAndTwoWindowsInOrder) {
    const auto config = pelmora::make_configuration();
    EXPECT_EQ(config.product_name, "Pelmora");
    EXPECT_EQ(config.version, "0.1.0");
    EXPECT_FALSE(config.identifier.empty());
    ASSERT_EQ(config.windows.size(), 2u);

    const auto& control = config.windows[0];
    EXPECT_EQ(control.label, "control");
    EXPECT_EQ(control.page, "control.html");
    EXPECT_EQ(control.title, "Bingo Control");
    EXPECT_EQ(control.width, 1024);
    EXPECT_EQ(control.height, 768);
    EXPECT_TRUE(control.visible);
    EXPECT_TRUE(control.decorations);

    const auto& display = config.windows[1];
    EXPECT_EQ(display.label, "main");
    EXPECT_EQ(display.page, "index.html");
    EXPECT_EQ(display.title, "Pelmora");
    EXPECT_EQ(display.width, 320);
    EXPECT_EQ(display.height, 360);
    EXPECT_FALSE(display.visible);
    EXPECT_FALSE(display.decorations);

    // The window settings the shell applies.
    for (const auto* w : {&control, &display}) {
        EXPECT_TRUE(w->resizable && w->maximizable && w->minimizable && w->closable) << w->label;
        EXPECT_FALSE(w->fullscreen || w->maximized || w->always_on_top || w->center) << w->label;
        EXPECT_TRUE(w->focus && w->javascript) << w->label;
        EXPECT_FALSE(w->devtools.has_value()) << w->label;
    }
    EXPECT_TRUE(config.inject_global_api);
    // The game is kept for a page loaded again, through the game's own filter.
    ASSERT_EQ(config.retained_events.size(), 1u);
    EXPECT_EQ(config.retained_events[0].name, "called-numbers-changed");
    EXPECT_EQ(config.retained_events[0].keep, &pelmora::called_numbers_to_keep);
    // The display page is brought back before the control page.
    EXPECT_LT(display.recovery_rank, control.recovery_rank);
}

// The display page reads its canvas back for every picture: on software GL an accelerated
// canvas makes each read-back cost hundreds of milliseconds. The control page keeps it.
TEST(Configuration, OnlyTheDisplayPagesCanvasIsNotAccelerated) {
    const auto config = pelmora::make_configuration();
    ASSERT_EQ(config.windows.size(), 2u);
    EXPECT_TRUE(config.windows[0].accelerated_canvas) << config.windows[0].label;
    EXPECT_FALSE(config.windows[1].accelerated_canvas) << config.windows[1].label;
}

TEST(Configuration, EveryWindowsPageIsEmbedded) {
    const auto config = pelmora::make_configuration();
    const pelmora::shell::AssetTable table(config.assets);
    for (const auto& w : config.windows) {
        const auto key = pelmora::shell::asset_key_for_url(pelmora::shell::page_url(w.page));
        EXPECT_TRUE(key.has_value() && table.load(*key).has_value()) << w.page;
    }
}

// Quitting asks while numbers are called, with the safe answer as the default; the question
// is read from the latest called-numbers-changed the shell has kept.
TEST(Configuration, QuitAsksOnlyWhileNumbersAreCalled) {
    using pelmora::shell::QuitStep;
    using json = nlohmann::ordered_json;
    const auto config = pelmora::make_configuration();
    ASSERT_TRUE(config.quit_question.has_value());
    const auto& q = *config.quit_question;
    EXPECT_EQ(q.text, "¿Estás seguro de que quieres salir? Se perderán todos los números cantados.");
    EXPECT_EQ(q.quit_label, "&Salir");  // Alt+S
    EXPECT_EQ(q.stay_label, "Seguir &jugando");
    struct Case {
        const char* name;
        std::optional<json> payload;  // none: nothing emitted yet
        bool can_refuse;
        QuitStep step;
    };
    const std::vector<Case> cases = {
        {"page not started yet", std::nullopt, true, QuitStep::QuitNow},
        {"new game, nothing called", json{{"numbers", json::array()}}, true, QuitStep::QuitNow},
        {"one number called", json{{"numbers", {17}}}, true, QuitStep::Ask},
        {"several called", json{{"numbers", {17, 5, 44}}}, true, QuitStep::Ask},
        {"after a reset", json{{"numbers", json::array()}, {"extra", 1}}, true, QuitStep::QuitNow},
        {"numbers missing or null: the empty list", json{{"numbers", nullptr}}, true, QuitStep::QuitNow},
        {"not an object", json(5), true, QuitStep::QuitNow},
        {"the desktop session is ending: never asks", json{{"numbers", {17}}}, false, QuitStep::QuitNow},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pelmora::shell::RetainedEvents kept(config.retained_events);
        if (c.payload)
            kept.record("called-numbers-changed", *c.payload);
        EXPECT_EQ(pelmora::shell::quit_step(config.quit_question, kept, c.can_refuse), c.step);
    }
    // Without a question, never.
    pelmora::shell::RetainedEvents kept(config.retained_events);
    kept.record("called-numbers-changed", json{{"numbers", {1}}});
    EXPECT_EQ(pelmora::shell::quit_step(std::nullopt, kept, true), QuitStep::QuitNow);
}
