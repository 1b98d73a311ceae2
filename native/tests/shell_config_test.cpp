// The application's compiled-in configuration.
#include <gtest/gtest.h>

#include "assets.hpp"
#include "configuration.hpp"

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

    // The window settings the shell applies; the configuration holds others that nothing reads.
    for (const auto* w : {&control, &display}) {
        EXPECT_TRUE(w->resizable && w->maximizable && w->minimizable && w->closable) << w->label;
        EXPECT_FALSE(w->fullscreen || w->maximized || w->always_on_top || w->center) << w->label;
        EXPECT_TRUE(w->focus && w->javascript) << w->label;
        EXPECT_FALSE(w->devtools.has_value()) << w->label;
    }
    EXPECT_TRUE(config.inject_global_api);
    EXPECT_EQ(config.retained_events, std::vector<std::string>{"called-numbers-changed"});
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
