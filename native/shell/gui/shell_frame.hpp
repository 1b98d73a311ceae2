// The frame of a configured window, with the default menu when it has decorations. Private
// to the shell's GUI files.
#pragma once

#include <wx/frame.h>

#include <cstdint>

#include "app.hpp"

namespace pelmora::shell {

class ShellFrame : public wxFrame {
public:
    ShellFrame(App& app, Window& window, const WindowConfig& c);

private:
    void edit(int id);

    App& app_;
    Window& window_;
};

long frame_style(const WindowConfig& c);

// The time a request to come to the front carries (the X server's time now; on Wayland none).
std::uint32_t time_for_raise(GtkWidget* widget);

inline wxString to_wx(std::string_view s) { return wxString::FromUTF8(s.data(), s.size()); }

}  // namespace pelmora::shell
