// How the desktop knows the application's windows: their identity (the X11 WM_CLASS, the
// Wayland app_id), which docks and window lists match to the launcher of the same name, and
// the icon every window carries.
#pragma once

#include <span>
#include <string>

#include "embedded_assets.hpp"

namespace pelmora::shell {

// Names the program after the application id before the toolkit starts: GTK takes the X11
// WM_CLASS (instance and class) and the Wayland app_id from it. Call before wxEntryStart.
void set_desktop_identity(const std::string& app_id);

// Keeps that identity for every window made from now on (wxGTK names the X11 class after the
// application's display name each time it makes a window), and gives each the application's
// icon, decoded from the PNG pictures built into the executable, so that it shows whether or
// not the icon theme holds it (the X11 _NET_WM_ICON; on Wayland the compositor looks the icon
// up by the app_id). Call after the toolkit has started. Returns the number of pictures set.
int dress_windows(const std::string& app_id, std::span<const CompressedAsset> pictures);

// The application's icon in the sizes built in (generated from native/icons at build time).
std::span<const CompressedAsset> window_icons();

}  // namespace pelmora::shell
