#include "desktop_identity.hpp"

#include <gtk/gtk.h>

#include "assets.hpp"

namespace pelmora::shell {

void set_desktop_identity(const std::string& app_id) {
    // GTK would take the program's name from argv[0] and capitalise it for the class:
    // "pelmora", "Pelmora". The application id is the launcher's file name, as desktops
    // expect, in both parts.
    g_set_prgname(app_id.c_str());
    gdk_set_program_class(app_id.c_str());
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

}  // namespace pelmora::shell
