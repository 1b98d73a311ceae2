#include "window_machine.hpp"

#include <utility>

namespace pelmora::shell {

namespace {

using Action = WindowAction;

Action act(Action::Kind kind) { return Action{kind, 0, {}}; }

const char* ending_text(Ending why) {
    switch (why) {
        case Ending::MemoryLimit:
            return "exceeded its memory limit";
        case Ending::Hung:
            return "stopped answering";
        default:
            return "crashed";
    }
}

}  // namespace

std::string process_ended_line(const std::string& label, Ending why, std::int64_t delay_ms) {
    std::string line = "Web process of window " + label + " " + ending_text(why);
    if (delay_ms == 0)
        return line + ": loading its page again";
    return line + " again: loading its page again in " + std::to_string(delay_ms) + " ms";
}

WindowMachine::WindowMachine(std::string label, std::string page_url)
    : label_(std::move(label)), page_url_(std::move(page_url)) {}

std::vector<WindowAction> WindowMachine::handle(const WindowEvent& event) {
    return std::visit([this](const auto& e) { return on(e); }, event);
}

void WindowMachine::forget_silence() {
    unresponsive_since_.reset();
    probes_.clear();
}

void WindowMachine::start_load(std::vector<WindowAction>& out) {
    phase_ = Phase::Loading;
    load_asked_ = true;
    out.push_back(act(Action::LoadPage));
}

std::vector<WindowAction> WindowMachine::on(const window_event::Open&) {
    std::vector<WindowAction> out;
    if (phase_ != Phase::Created)
        return out;
    start_load(out);
    return out;
}

// Only the shell changes what a view shows: its configured page at start and when it brings
// the page back. Everything else (a reload or a history move from WebKit's page menu, a form
// submitted before the page's script runs, a link, about:blank) would start the page afresh,
// an empty game, and is refused.
std::vector<WindowAction> WindowMachine::on(const window_event::NavigationAsked& e) {
    std::vector<WindowAction> out;
    if (phase_ == Phase::Loading && load_asked_ && e.kind == NavigationKind::Program && e.url == page_url_) {
        load_asked_ = false;
        out.push_back(act(Action::AllowNavigation));
        // A new document: it registers its listeners again.
        out.push_back(act(Action::ForgetListeners));
        return out;
    }
    out.push_back(act(Action::RefuseNavigation));
    return out;
}

std::vector<WindowAction> WindowMachine::on(const window_event::LoadFinished&) {
    std::vector<WindowAction> out;
    // Before the shell's navigation went, a finished load is an earlier one (the view's
    // own start page) and says nothing about the page.
    if (phase_ != Phase::Loading || load_asked_)
        return out;
    phase_ = Phase::Ready;
    if (recovering_) {
        recovering_ = false;
        out.push_back(act(Action::RemoveHandOverScript));
        out.push_back(act(Action::ReloadDone));
    }
    return out;
}

std::vector<WindowAction> WindowMachine::on(const window_event::ProcessEnded& e) {
    std::vector<WindowAction> out;
    // No page yet or none any more; an ending the shell asked for brings nothing back,
    // unless it was asked for because the page stopped answering.
    Ending why = e.why;
    if (why == Ending::ByShell && ending_hung_)
        why = Ending::Hung;
    ending_hung_ = false;
    forget_silence();
    if (!has_page() || why == Ending::ByShell)
        return out;
    const std::int64_t delay = pacing_.on_ended(e.now_ms);
    phase_ = Phase::Ended;
    load_asked_ = false;
    // Its listeners went with the process; the page registers them again once loaded.
    out.push_back(act(Action::ForgetListeners));
    if (recovering_) {
        recovering_ = false;
        out.push_back(act(Action::RemoveHandOverScript));
    }
    out.push_back(Action{Action::Report, 0, process_ended_line(label_, why, delay)});
    out.push_back(Action{Action::QueueReload, e.now_ms + delay, {}});
    return out;
}

std::vector<WindowAction> WindowMachine::on(const window_event::ReloadDue& e) {
    std::vector<WindowAction> out;
    if (phase_ != Phase::Ended) {
        // Not waiting: nothing to load; the queue must not count it as loading.
        out.push_back(act(Action::ReloadDone));
        return out;
    }
    pacing_.reloaded(e.now_ms);
    recovering_ = true;
    out.push_back(act(Action::HandOverState));
    start_load(out);
    return out;
}

std::vector<WindowAction> WindowMachine::on(const window_event::Closed&) {
    std::vector<WindowAction> out;
    if (phase_ == Phase::Closed)
        return out;
    phase_ = Phase::Closed;
    load_asked_ = false;
    forget_silence();
    out.push_back(act(Action::ForgetListeners));
    out.push_back(act(Action::EndHandOver));
    if (recovering_) {
        recovering_ = false;
        out.push_back(act(Action::RemoveHandOverScript));
    }
    out.push_back(act(Action::LeaveQueue));
    return out;
}

std::vector<WindowAction> WindowMachine::on(const window_event::Responsive& e) {
    std::vector<WindowAction> out;
    if (e.responsive) {
        unresponsive_since_.reset();
        return out;
    }
    if (!has_page() || ending_hung_ || unresponsive_since_)
        return out;
    unresponsive_since_ = e.now_ms;
    out.push_back(Action{Action::WatchAt, e.now_ms + kSilenceLimitMs, {}});
    return out;
}

std::vector<WindowAction> WindowMachine::on(const window_event::ProbeSent& e) {
    std::vector<WindowAction> out;
    if (!has_page() || ending_hung_)
        return out;
    // The oldest probe not answered counts: a page answers its probes in order.
    probes_.push_back(e.now_ms);
    if (probes_.size() == 1)
        out.push_back(Action{Action::WatchAt, e.now_ms + kSilenceLimitMs, {}});
    return out;
}

std::vector<WindowAction> WindowMachine::on(const window_event::ProbeAnswered&) {
    std::vector<WindowAction> out;
    if (probes_.empty())
        return out;
    probes_.pop_front();
    if (!probes_.empty())
        out.push_back(Action{Action::WatchAt, probes_.front() + kSilenceLimitMs, {}});
    return out;
}

std::vector<WindowAction> WindowMachine::on(const window_event::Tick& e) {
    std::vector<WindowAction> out;
    if (!has_page() || ending_hung_)
        return out;
    std::optional<std::int64_t> since = unresponsive_since_;
    if (!probes_.empty() && (!since || probes_.front() < *since))
        since = probes_.front();
    if (!since)
        return out;
    if (e.now_ms - *since < kSilenceLimitMs) {
        // Still silent, but not for long enough by the clock the silence is measured with (it
        // may run slower than the timer's): look again when the limit is due by that clock.
        out.push_back(Action{Action::WatchAt, *since + kSilenceLimitMs, {}});
        return out;
    }
    ending_hung_ = true;
    out.push_back(act(Action::EndProcess));
    return out;
}

}  // namespace pelmora::shell
