#include "window_fit.hpp"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <algorithm>

namespace pelmora::shell {

namespace {

// Room for a frame a window manager or compositor draws around the window (a title bar and
// thin borders), which the application cannot measure before the window is shown. Only the
// size the window has when not maximized depends on it.
constexpr int kFrameWidth = 16;
constexpr int kFrameHeight = 48;

// Whether something places and frames the window: every Wayland compositor, an X server only
// with a window manager.
bool managed(GtkWidget* widget) {
#ifdef GDK_WINDOWING_X11
    if (GDK_IS_X11_DISPLAY(gtk_widget_get_display(widget)))
        return gdk_x11_screen_supports_net_wm_hint(gtk_widget_get_screen(widget),
                                                   gdk_atom_intern_static_string("_NET_WM_STATE_MAXIMIZED_VERT")) !=
               FALSE;
#endif
    (void)widget;
    return true;
}

// The monitor the window opens on: where the pointer is (where a window manager opens a new
// window, and where the operator looks), else the primary one, else the first.
GdkMonitor* opening_monitor(GdkDisplay* display) {
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
#ifdef GDK_WINDOWING_X11
    // Only X11 tells an application where the pointer is on the screen.
    if (pointer != nullptr && GDK_IS_X11_DISPLAY(display)) {
        int x = 0;
        int y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        if (GdkMonitor* at = gdk_display_get_monitor_at_point(display, x, y))
            return at;
    }
#endif
    (void)pointer;
    if (GdkMonitor* primary = gdk_display_get_primary_monitor(display))
        return primary;
    return gdk_display_get_monitor(display, 0);
}

}  // namespace

void fit_to_work_area(wxFrame* frame) {
    auto* widget = static_cast<GtkWidget*>(frame->GetHandle());
    GdkMonitor* monitor = opening_monitor(gtk_widget_get_display(widget));
    if (monitor == nullptr)
        return;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    const bool framed = managed(widget);
    const wxSize around = framed ? wxSize(kFrameWidth, kFrameHeight) : wxSize(0, 0);
    const wxSize outer = frame->GetSize() + around;
    if (outer.x <= area.width && outer.y <= area.height)
        return;
    // The menu bar and the status line keep their height; the page gives way.
    const wxSize bars = frame->GetSize() - frame->GetClientSize();
    const wxSize client = frame->GetClientSize();
    frame->SetClientSize(std::min(client.x, area.width - bars.x - around.x),
                         std::min(client.y, area.height - bars.y - around.y));
    if (framed)
        frame->Maximize(true);
    else
        frame->Move(area.x, area.y);
}

}  // namespace pelmora::shell
