// One window's life as a pure state machine: its page's first load, the navigations it
// allows and refuses, its web process ending and the page coming back. The shell feeds it
// what the web view reports and carries out the actions it returns; nothing here touches
// the window system, so a table of cases tests every transition.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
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
    Hung,         // the shell ended it because it stopped answering (see below)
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
// WebKit's own verdict on the web process (it waits a few seconds for an answer first).
struct Responsive {
    bool responsive;
    std::int64_t now_ms;
};
// The shell sent the page a script and asks for its answer; a page that changes nothing for
// WebKit to watch (a hidden one) is watched this way.
struct ProbeSent {
    std::int64_t now_ms;
};
struct ProbeAnswered {};
struct Tick {  // the time asked for with WatchAt has come
    std::int64_t now_ms;
};
}  // namespace window_event

using WindowEvent =
    std::variant<window_event::Open, window_event::NavigationAsked, window_event::LoadFinished,
                 window_event::ProcessEnded, window_event::ReloadDue, window_event::Closed, window_event::Responsive,
                 window_event::ProbeSent, window_event::ProbeAnswered, window_event::Tick>;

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
        WatchAt,               // send Tick at `at_ms`
        EndProcess,            // end the web process (it stopped answering)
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

    // A page silent this long (after WebKit's own wait, or since a probe it has not
    // answered) has its web process ended and is loaded again as after a crash. Measured:
    // see the README (a page that stops answering). The times of the silence events and
    // ticks are read from a clock that runs only while the page's process could run
    // (RunnableClock), so a page that is only slow on a busy machine is not taken for stuck.
    static constexpr std::int64_t kSilenceLimitMs = 3'000;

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
    std::vector<WindowAction> on(const window_event::Responsive&);
    std::vector<WindowAction> on(const window_event::ProbeSent&);
    std::vector<WindowAction> on(const window_event::ProbeAnswered&);
    std::vector<WindowAction> on(const window_event::Tick&);
    void start_load(std::vector<WindowAction>& out);
    bool has_page() const { return phase_ == Phase::Loading || phase_ == Phase::Ready; }
    void forget_silence();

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
    // Since when the page has not answered: WebKit's verdict, and the oldest probe pending.
    std::optional<std::int64_t> unresponsive_since_;
    std::deque<std::int64_t> probes_;  // when each probe not yet answered was sent, oldest first
    bool ending_hung_ = false;         // the shell asked for the process to end
};

// The line on standard error when a window's web process ended and its page is loaded again
// after `delay_ms` (0: at once).
std::string process_ended_line(const std::string& label, Ending why, std::int64_t delay_ms);

}  // namespace pelmora::shell
