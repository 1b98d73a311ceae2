#include "status_bar.hpp"

#include <wx/frame.h>
#include <wx/statusbr.h>

#include <glib-unix.h>
#include <glib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <utility>

#include "app.hpp"

namespace pelmora::shell {
namespace {

// The line and what feeds it: a child of the frame, gone with it. It is woken by GLib
// sources, not wx timers or events: each wx event sets off wx's idle processing over every
// window (measured: about 0.4 ms of the main thread each time).
class StatusLine : public wxStatusBar {
public:
    StatusLine(wxFrame* frame, std::function<StatusLook()> look, int wake_fd)
        : wxStatusBar(frame, wxID_ANY), look_(std::move(look)) {
        if (wake_fd >= 0)
            wake_source_ = g_unix_fd_add(wake_fd, G_IO_IN, &StatusLine::on_wake, this);
        refresh();
    }
    ~StatusLine() override {
        for (guint source : {wake_source_, timer_source_}) {
            if (source != 0)
                g_source_remove(source);
        }
    }

private:
    static gboolean on_wake(gint fd, GIOCondition, gpointer self) {
        std::uint64_t count = 0;
        (void)!::read(fd, &count, sizeof count);
        static_cast<StatusLine*>(self)->refresh();
        return G_SOURCE_CONTINUE;
    }

    static gboolean on_timer(gpointer self) {
        auto* line = static_cast<StatusLine*>(self);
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
            timer_source_ = g_timeout_add(static_cast<guint>(now.again_in_ms), &StatusLine::on_timer, this);
        if (now.text == shown_)
            return;
        shown_ = std::move(now.text);
        SetStatusText(wxString::FromUTF8(shown_.data(), shown_.size()));
        std::printf("Status: %s\n", shown_.c_str());
        std::fflush(stdout);
    }

    std::function<StatusLook()> look_;
    std::string shown_;
    guint wake_source_ = 0;
    guint timer_source_ = 0;
};

}  // namespace

void add_status_line(Window& window, std::function<StatusLook()> look, int wake_fd) {
    wxFrame* frame = window.frame();
    if (frame == nullptr)
        return;
    const wxSize page = frame->GetClientSize();
    // Takes the place of the line the window was made with, if any (the same height).
    wxStatusBar* reserved = frame->GetStatusBar();
    frame->SetStatusBar(new StatusLine(frame, std::move(look), wake_fd));
    if (reserved != nullptr)
        reserved->Destroy();
    // The client area of a frame excludes its status bar: the same size again keeps the page's
    // size (and makes the frame taller by the line when it had none).
    frame->SetClientSize(page);
}

}  // namespace pelmora::shell
