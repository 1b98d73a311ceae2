#include "status_bar.hpp"

#include <wx/frame.h>
#include <wx/image.h>
#include <wx/statbmp.h>
#include <wx/statusbr.h>

#include <glib-unix.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <utility>

#include "app.hpp"

namespace pelmora::shell {
namespace {

// The mark in the desktop's icon theme: its icons in order of preference, the theme's own
// colour that a symbolic icon is drawn in (null: the line's text colour), and a sign of the
// same shape for a theme that has none of them. The full-colour icons are gone from Adwaita
// 48 (GNOME draws its status symbolic) and emblem-ok-symbolic with them; the symbolic ones
// after them are in Adwaita 43 and 48 alike.
struct MarkArt {
    const char* icons[2];
    const char* colour;
    const char* sign;
};

MarkArt art_of(StatusMark mark) {
    switch (mark) {
        case StatusMark::Act:
            return {{"dialog-error", "dialog-error-symbolic"}, "error_color", "\u2716"};  // heavy multiplication x
        case StatusMark::Passing:
            return {{"dialog-warning", "dialog-warning-symbolic"}, "warning_color", "\u26A0"};  // warning sign
        case StatusMark::Ok:
            break;
    }
    return {{"emblem-ok-symbolic", "object-select-symbolic"}, nullptr, "\u2714"};  // heavy check mark
}

// The icon `name` of the desktop's theme, `px` points at `scale`, or null. Only the theme's
// own files count: GTK finds pictures built into itself under a few names (an old
// dialog-error and dialog-warning among them) when the theme has none, which are not the
// desktop's kind. A symbolic icon is drawn in `colour`, as GTK draws one in a widget.
GdkPixbuf* theme_icon(const char* name, int px, int scale, const GdkRGBA& colour) {
    GtkIconInfo* info =
        gtk_icon_theme_lookup_icon_for_scale(gtk_icon_theme_get_default(), name, px, scale, GTK_ICON_LOOKUP_FORCE_SIZE);
    if (info == nullptr)
        return nullptr;
    GdkPixbuf* pixbuf = nullptr;
    const char* file = gtk_icon_info_get_filename(info);
    if (file != nullptr && g_file_test(file, G_FILE_TEST_IS_REGULAR)) {
        pixbuf = gtk_icon_info_is_symbolic(info)
                     ? gtk_icon_info_load_symbolic(info, &colour, nullptr, nullptr, nullptr, nullptr, nullptr)
                     : gtk_icon_info_load_icon(info, nullptr);
    }
    g_object_unref(info);
    return pixbuf;
}

wxBitmap bitmap_of(GdkPixbuf* pixbuf) {
    const int width = gdk_pixbuf_get_width(pixbuf);
    const int height = gdk_pixbuf_get_height(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf) != 0;
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    wxImage image(width, height);
    if (alpha)
        image.InitAlpha();
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const guchar* p = pixels + static_cast<std::ptrdiff_t>(y) * stride + x * channels;
            image.SetRGB(x, y, p[0], p[1], p[2]);
            if (alpha)
                image.SetAlpha(x, y, p[3]);
        }
    }
    return wxBitmap(image);
}

// The colour a symbolic mark is drawn in: the theme's named colour, else the text's.
GdkRGBA mark_colour(GtkWidget* widget, const char* name) {
    GtkStyleContext* style = gtk_widget_get_style_context(widget);
    GdkRGBA colour{};
    if (name != nullptr && gtk_style_context_lookup_color(style, name, &colour))
        return colour;
    gtk_style_context_get_color(style, GTK_STATE_FLAG_NORMAL, &colour);
    return colour;
}

// Field 0 holds the mark, field 1 the text.
constexpr int kMarkField = 0;
constexpr int kTextField = 1;
constexpr int kMarkPx = 16;
constexpr int kMarkMarginPx = 4;

// The line and what feeds it: a child of the frame, gone with it. It is woken by GLib
// sources, not wx timers or events: each wx event sets off wx's idle processing over every
// window (measured: about 0.4 ms of the main thread each time).
class StatusBar : public wxStatusBar {
public:
    StatusBar(wxFrame* frame, std::function<StatusLook()> look, int wake_fd)
        : wxStatusBar(frame, wxID_ANY), look_(std::move(look)) {
        const int widths[] = {FromDIP(kMarkPx + 2 * kMarkMarginPx), -1};
        SetFieldsCount(2, widths);
        mark_ = new wxStaticBitmap(this, wxID_ANY, wxBitmapBundle());
        Bind(wxEVT_SIZE, [this](wxSizeEvent& e) {
            place_mark();
            e.Skip();
        });
        if (wake_fd >= 0)
            wake_source_ = g_unix_fd_add(wake_fd, G_IO_IN, &StatusBar::on_wake, this);
        refresh();
    }
    ~StatusBar() override {
        for (guint source : {wake_source_, timer_source_}) {
            if (source != 0)
                g_source_remove(source);
        }
    }

private:
    static gboolean on_wake(gint fd, GIOCondition, gpointer self) {
        std::uint64_t count = 0;
        (void)!::read(fd, &count, sizeof count);
        static_cast<StatusBar*>(self)->refresh();
        return G_SOURCE_CONTINUE;
    }

    static gboolean on_timer(gpointer self) {
        auto* line = static_cast<StatusBar*>(self);
        line->timer_source_ = 0;
        line->refresh();
        return G_SOURCE_REMOVE;
    }

    void refresh() {
        StatusLook now = look_();
        if (timer_source_ != 0) {
            g_source_remove(timer_source_);
            timer_source_ = 0;
        }
        if (now.again_in_ms >= 0)
            timer_source_ = g_timeout_add(static_cast<guint>(now.again_in_ms), &StatusBar::on_timer, this);
        if (now.mark != shown_mark_)
            show_mark(now.mark);
        if (now.text == shown_)
            return;
        shown_ = std::move(now.text);
        SetStatusText(wxString::FromUTF8(shown_.data(), shown_.size()), kTextField);
        std::printf("Status: %s\n", shown_.c_str());
        std::fflush(stdout);
    }

    void show_mark(StatusMark mark) {
        shown_mark_ = mark;
        const MarkArt art = art_of(mark);
        const wxBitmapBundle icon = mark_icon(art);
        if (icon.IsOk()) {
            mark_->SetBitmap(icon);
            mark_->Show();
            SetStatusText(wxString(), kMarkField);
            place_mark();
        } else {
            mark_->Hide();
            SetStatusText(wxString::FromUTF8(art.sign), kMarkField);
        }
    }

    // The first of the mark's icons the theme has, at one and two pixels a point (the
    // bundle picks the one for the screen's scale), or an empty bundle.
    wxBitmapBundle mark_icon(const MarkArt& art) {
        const GdkRGBA colour = mark_colour(GetHandle(), art.colour);
        for (const char* name : art.icons) {
            wxVector<wxBitmap> sizes;
            for (int scale : {1, 2}) {
                if (GdkPixbuf* pixbuf = theme_icon(name, kMarkPx, scale, colour)) {
                    sizes.push_back(bitmap_of(pixbuf));
                    g_object_unref(pixbuf);
                }
            }
            if (!sizes.empty())
                return wxBitmapBundle::FromBitmaps(sizes);
        }
        return {};
    }

    void place_mark() {
        wxRect field;
        if (!GetFieldRect(kMarkField, field))
            return;
        const wxSize size = mark_->GetBestSize();
        mark_->SetSize(field.x + (field.width - size.x) / 2, field.y + (field.height - size.y) / 2, size.x, size.y);
    }

    std::function<StatusLook()> look_;
    std::string shown_;
    std::optional<StatusMark> shown_mark_;
    wxStaticBitmap* mark_ = nullptr;  // a child of the line
    guint wake_source_ = 0;
    guint timer_source_ = 0;
};

}  // namespace

void add_status_bar(Window& window, std::function<StatusLook()> look, int wake_fd) {
    wxFrame* frame = window.frame();
    if (frame == nullptr)
        return;
    const wxSize page = frame->GetClientSize();
    // Takes the place of the line the window was made with, if any (the same height).
    wxStatusBar* reserved = frame->GetStatusBar();
    frame->SetStatusBar(new StatusBar(frame, std::move(look), wake_fd));
    if (reserved != nullptr)
        reserved->Destroy();
    // The client area of a frame excludes its status bar: the same size again keeps the page's
    // size (and makes the frame taller by the line when it had none).
    frame->SetClientSize(page);
}

}  // namespace pelmora::shell
