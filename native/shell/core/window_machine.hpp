// One window's life as a pure state machine: its page's first load, the navigations it
// allows and refuses, its web process ending and the page coming back. The shell feeds it
// what the web view reports and carries out the actions it returns; nothing here touches
// the window system, so a table of cases tests every transition.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "page_recovery.hpp"

namespace pelmora::shell {

// What started a navigation, as the web view tells it.
enum class NavigationKind {
    Program,       // a load asked for through the view's interface (the shell's), or by a script
    Link,          // a link followed
    FormSubmit,    // a form submitted
    FormResubmit,  // a form submitted again (a reload of a form's result)
    BackForward,   // a move in the view's history
    Reload,        // a reload (WebKit's page menu, a script)
};

// Why a web process ended.
enum class Ending {
    Crashed,
    MemoryLimit,  // WebKit ended it for using too much memory
    ByShell,      // the shell ended it itself
};

namespace window_event {
struct Open {};  // the window was created: its page is to be loaded
struct NavigationAsked {
    std::string url;
    NavigationKind kind;
};
struct LoadFinished {};  // the current load is over (committed and done, or failed)
struct ProcessEnded {
    Ending why;
    std::int64_t now_ms;  // any monotonic clock, the same for every event
};
struct ReloadDue {  // the shell's turn to load this page again (RecoveryQueue)
    std::int64_t now_ms;
};
struct Closed {};
}  // namespace window_event

using WindowEvent = std::variant<window_event::Open, window_event::NavigationAsked, window_event::LoadFinished,
                                 window_event::ProcessEnded, window_event::ReloadDue, window_event::Closed>;

struct WindowAction {
    enum Kind {
        LoadPage,              // load the configured page
        AllowNavigation,       // let the navigation asked for go
        RefuseNavigation,      // refuse it: the page stays as it is
        ForgetListeners,       // the page's listeners on the event bus went with its document
        HandOverState,         // give the next load the state as it stands (and catch-up)
        RemoveHandOverScript,  // the loaded page has taken it; no later load may get it
        EndHandOver,           // the bus catches this window's listeners up no more
        Report,                // `text`: one line on standard error
        QueueReload,           // ask the recovery queue for a turn from `at_ms` on
        ReloadDone,            // this page's load is over: the queue may go on
        LeaveQueue,            // the window is gone: it neither waits nor loads
    } kind;
    std::int64_t at_ms = 0;
    std::string text;

    bool operator==(const WindowAction&) const = default;
};

class WindowMachine {
public:
    enum class Phase {
        Created,  // nothing loaded yet
        Loading,  // the shell asked for its page; not yet loaded
        Ready,    // the page is loaded and running
        Ended,    // the web process ended; waiting for the turn to load the page again
        Closed,
    };

    // `label`: the window's label (for the lines it reports); `page_url`: its configured page.
    WindowMachine(std::string label, std::string page_url);

    std::vector<WindowAction> handle(const WindowEvent& event);

    Phase phase() const { return phase_; }
    const std::string& label() const { return label_; }

private:
    std::vector<WindowAction> on(const window_event::Open&);
    std::vector<WindowAction> on(const window_event::NavigationAsked&);
    std::vector<WindowAction> on(const window_event::LoadFinished&);
    std::vector<WindowAction> on(const window_event::ProcessEnded&);
    std::vector<WindowAction> on(const window_event::ReloadDue&);
    std::vector<WindowAction> on(const window_event::Closed&);
    void start_load(std::vector<WindowAction>& out);

    std::string label_;
    std::string page_url_;
    Phase phase_ = Phase::Created;
    // The shell has asked for its page and the view has not yet asked to navigate there:
    // exactly one navigation, to that page, may go.
    bool load_asked_ = false;
    // The load in progress brings the page back after its process ended: it carries the
    // hand-over script until it has finished.
    bool recovering_ = false;
    ReloadPacing pacing_;
};

// The line on standard error when a window's web process ended and its page is loaded again
// after `delay_ms` (0: at once).
std::string process_ended_line(const std::string& label, Ending why, std::int64_t delay_ms);

}  // namespace pelmora::shell
