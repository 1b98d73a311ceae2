#include "layout_refresh.hpp"

#include <gtk/gtk.h>

namespace pelmora::shell {
namespace {

// WebKit (2.50) keeps intrinsic sizes of a layout when the view gets smaller: a grid whose
// columns are `1fr` and whose items keep their proportions (`aspect-ratio`) lays its columns
// out at least as wide as the items were before, so after the window was made larger and then
// smaller again, the columns stay large and the last ones leave the view. A fresh layout at the
// same size is right. A change of the page's zoom is the one thing the embedder can do that
// makes WebKit work out every style and size again from the start; changed there and back at
// once, it leaves the zoom as it was and the page as a fresh start at that size would show it.
//
// Done once the size has rested: a drag of the window's edge changes it many times a second,
// and WebKit sends a new size to its web process only once the previous one has been taken,
// so the last size may reach the page a little after the last allocation.
constexpr guint kRestMs = 150;

// Anything that changes the zoom works; this one changes no length by a whole pixel.
constexpr double kNudge = 1.0 + 1.0 / 1024.0;

struct LayoutRefresh {
    WebKitWebView* view = nullptr;  // not owned: this lives as long as the view
    int width = -1;                 // the size last allocated; -1 before the first
    int height = -1;
    guint timer = 0;

    ~LayoutRefresh() {
        if (timer != 0)
            g_source_remove(timer);
    }

    static gboolean on_rest(gpointer data) {
        auto* self = static_cast<LayoutRefresh*>(data);
        self->timer = 0;
        const double zoom = webkit_web_view_get_zoom_level(self->view);
        webkit_web_view_set_zoom_level(self->view, zoom * kNudge);
        webkit_web_view_set_zoom_level(self->view, zoom);
        return G_SOURCE_REMOVE;
    }

    static void on_size_allocate(GtkWidget*, GdkRectangle* allocation, gpointer data) {
        auto* self = static_cast<LayoutRefresh*>(data);
        if (allocation->width == self->width && allocation->height == self->height)
            return;
        const bool first = self->width < 0;
        self->width = allocation->width;
        self->height = allocation->height;
        // The first layout is a fresh one already.
        if (first)
            return;
        if (self->timer != 0)
            g_source_remove(self->timer);
        self->timer = g_timeout_add(kRestMs, &LayoutRefresh::on_rest, self);
    }
};

}  // namespace

void keep_layout_fresh(WebKitWebView* view) {
    if (view == nullptr)
        return;
    auto* refresh = new LayoutRefresh;
    refresh->view = view;
    g_object_set_data_full(
        G_OBJECT(view), "pelmora-layout-refresh", refresh,
        +[](gpointer data) { delete static_cast<LayoutRefresh*>(data); });
    g_signal_connect_after(view, "size-allocate", G_CALLBACK(&LayoutRefresh::on_size_allocate), refresh);
}

}  // namespace pelmora::shell
