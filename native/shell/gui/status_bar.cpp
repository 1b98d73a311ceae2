#include "status_bar.hpp"

#include <wx/artprov.h>
#include <wx/frame.h>
#include <wx/statbmp.h>
#include <wx/statusbr.h>

#include <glib-unix.h>
#include <glib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <utility>

#include "app.hpp"

namespace pelmora::shell {
namespace {

// The mark's icon in the desktop's icon theme, and a sign of the same shape for a desktop
// without it.
struct MarkArt {
    const char* icon;
    const char* sign;
};

MarkArt art_of(StatusMark mark) {
    switch (mark) {
        case StatusMark::Act:
            return {"dialog-error", "\u2716"};  // heavy multiplication x
        case StatusMark::Passing:
            return {"dialog-warning", "\u26A0"};  // warning sign
        case StatusMark::Ok:
            break;
    }
    return {"emblem-ok-symbolic", "\u2714"};  // heavy check mark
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
        const wxBitmapBundle icon = wxArtProvider::GetBitmapBundle(art.icon, wxART_OTHER, wxSize(kMarkPx, kMarkPx));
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
