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
  EXPECT_TRUE(display.shadow);

  for (const auto* w : {&control, &display}) {
    EXPECT_TRUE(w->resizable && w->maximizable && w->minimizable && w->closable) << w->label;
    EXPECT_FALSE(w->fullscreen || w->maximized || w->transparent || w->always_on_top ||
                 w->center || w->zoom_hotkeys || w->incognito) << w->label;
    EXPECT_FALSE(w->devtools.has_value()) << w->label;
  }
  EXPECT_TRUE(config.inject_global_api);
  EXPECT_FALSE(config.content_security_policy.has_value());
  EXPECT_FALSE(config.freeze_prototype);
  EXPECT_EQ(config.retained_events, std::vector<std::string>{"called-numbers-changed"});
  // The display page is brought back before the control page.
  EXPECT_LT(display.recovery_rank, control.recovery_rank);
}

TEST(Configuration, EveryWindowsPageIsEmbedded) {
  const auto config = pelmora::make_configuration();
  const pelmora::shell::AssetTable table(config.assets);
  for (const auto& w : config.windows) {
    const auto key = pelmora::shell::asset_key_for_url(pelmora::shell::page_url(w.page));
    ASSERT_TRUE(key.has_value()) << w.page;
    EXPECT_TRUE(table.load(*key).has_value()) << *key;
  }
}
