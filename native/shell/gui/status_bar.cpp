#include "status_bar.hpp"

#include <wx/frame.h>
#include <wx/statusbr.h>
#include <wx/timer.h>

#include <cstdio>
#include <utility>

#include "app.hpp"

namespace pelmora::shell {
namespace {

// The line, its text's source and its timer: a child of the frame, gone with it.
class StatusLine : public wxStatusBar {
public:
    StatusLine(wxFrame* frame, std::function<std::string()> text)
        : wxStatusBar(frame, wxID_ANY), text_(std::move(text)), timer_(this) {
        Bind(wxEVT_TIMER, [this](wxTimerEvent&) { refresh(); });
        refresh();
        timer_.Start(kStatusLinePeriodMs);
    }

private:
    // Reading the sources costs a few atomic loads; the window system hears only of changes.
    void refresh() {
        std::string now = text_();
        if (now == shown_)
            return;
        shown_ = std::move(now);
        SetStatusText(wxString::FromUTF8(shown_.data(), shown_.size()));
        std::printf("Status: %s\n", shown_.c_str());
        std::fflush(stdout);
    }

    std::function<std::string()> text_;
    std::string shown_;
    wxTimer timer_;
};

}  // namespace

void add_status_line(Window& window, std::function<std::string()> text) {
    wxFrame* frame = window.frame();
    if (frame == nullptr)
        return;
    const wxSize page = frame->GetClientSize();
    frame->SetStatusBar(new StatusLine(frame, std::move(text)));
    // The client area of a frame excludes its status bar: the same size again makes the
    // frame taller by the line.
    frame->SetClientSize(page);
}

}  // namespace pelmora::shell
