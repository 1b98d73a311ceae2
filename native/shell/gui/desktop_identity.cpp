#include "desktop_identity.hpp"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <string_view>

#include "assets.hpp"

namespace pelmora::shell {

void set_desktop_identity(const std::string& app_id) {
    // GTK would take the program's name from argv[0] and capitalise it for the class:
    // "pelmora", "Pelmora". The application id is the launcher's file name, as desktops
    // expect, in both parts.
    g_set_prgname(app_id.c_str());
    gdk_set_program_class(app_id.c_str());
}

namespace {

// Runs once a window has been realised, before it is mapped, where the window manager reads
// it: wxGTK names the X11 class after the application's display name ("Pelmora") as it
// makes each window, so the X11 class is set again here, to the application id in both
// parts. On Wayland the app_id already comes from the program name.
gboolean keep_window_class(GSignalInvocationHint*, guint n_params, const GValue* params, gpointer app_id) {
    if (n_params == 0 || !GTK_IS_WINDOW(g_value_get_object(&params[0])))
        return TRUE;
#ifdef GDK_WINDOWING_X11
    GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(g_value_get_object(&params[0])));
    if (window != nullptr && GDK_IS_X11_WINDOW(window)) {
        // WM_CLASS: the instance and the class, each ended by a NUL.
        const std::string_view id(static_cast<const char*>(app_id));
        std::string value;
        value.append(id).append(1, '\0').append(id).append(1, '\0');
        gdk_property_change(window, gdk_atom_intern_static_string("WM_CLASS"), gdk_atom_intern_static_string("STRING"),
                            8, GDK_PROP_MODE_REPLACE, reinterpret_cast<const guchar*>(value.data()),
                            static_cast<gint>(value.size()));
    }
#endif
    return TRUE;  // stay for the next window
}

int set_default_window_icons(std::span<const CompressedAsset> pictures) {
    const AssetTable table(pictures);
    GList* icons = nullptr;
    for (const auto& entry : pictures) {
        const auto asset = table.load(entry.key);
        if (!asset)
            continue;
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
        if (loader == nullptr)
            break;
        const auto* bytes = reinterpret_cast<const guchar*>(asset->bytes.data());
        if (gdk_pixbuf_loader_write(loader, bytes, asset->bytes.size(), nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr)) {
            if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader))
                icons = g_list_append(icons, g_object_ref(pixbuf));
        } else {
            gdk_pixbuf_loader_close(loader, nullptr);
        }
        g_object_unref(loader);
    }
    const int count = static_cast<int>(g_list_length(icons));
    if (icons != nullptr)
        gtk_window_set_default_icon_list(icons);
    g_list_free_full(icons, g_object_unref);
    return count;
}

}  // namespace

int dress_windows(const std::string& app_id, std::span<const CompressedAsset> pictures) {
    gpointer widget_class = g_type_class_ref(GTK_TYPE_WIDGET);
    g_signal_add_emission_hook(g_signal_lookup("realize", GTK_TYPE_WIDGET), 0, keep_window_class,
                               g_strdup(app_id.c_str()), g_free);
    g_type_class_unref(widget_class);
    return set_default_window_icons(pictures);
}

}  // namespace pelmora::shell
