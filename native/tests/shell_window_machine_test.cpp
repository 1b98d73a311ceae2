// One window's life: first load, the navigations allowed and refused, the web process ending
// and the page coming back. Each case is a run of events with the actions and the phase
// expected after each.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "window_machine.hpp"

using namespace pelmora::shell;
namespace ev = window_event;
using A = WindowAction;
using Phase = WindowMachine::Phase;

namespace {

// Both the page the machine is built with and the default address of nav(), so a refused
// navigation to it shows that the address alone does not let it through.
constexpr const char* kPage = "pelmora://localhost/control.html";

// For the actions that carry neither a time nor a text; the expected value then holds zero and an
// empty string.
A a(A::Kind kind) { return A{kind, 0, {}}; }
A report(std::string text) { return A{A::Report, 0, std::move(text)}; }
// The time is a point on the events' own clock, not a delay: a crash at 200 that must wait 500 ms
// is expected as queue_at(700).
A queue_at(std::int64_t at) { return A{A::QueueReload, at, {}}; }
// Also a point in time: when the silence would reach its limit, so a silence begun at 1,000 gives
// 1,000 plus the limit.
A watch_at(std::int64_t at) { return A{A::WatchAt, at, {}}; }

// The switch has no default label, so compilers that warn about unhandled enumerators can point
// out a kind added later without a name here.
const char* kind_name(A::Kind k) {
    switch (k) {
        case A::LoadPage:
            return "LoadPage";
        case A::AllowNavigation:
            return "AllowNavigation";
        case A::RefuseNavigation:
            return "RefuseNavigation";
        case A::ForgetListeners:
            return "ForgetListeners";
        case A::HandOverState:
            return "HandOverState";
        case A::RemoveHandOverScript:
            return "RemoveHandOverScript";
        case A::EndHandOver:
            return "EndHandOver";
        case A::Report:
            return "Report";
        case A::QueueReload:
            return "QueueReload";
        case A::ReloadDone:
            return "ReloadDone";
        case A::LeaveQueue:
            return "LeaveQueue";
        case A::WatchAt:
            return "WatchAt";
        case A::EndProcess:
            return "EndProcess";
    }
    return "?";
}

// Text for the failure message. A crash that has to wait prints as ForgetListeners, Report with
// its line in brackets, then QueueReload@700, in the order the actions were returned.
std::string show(const std::vector<A>& actions) {
    std::string s = "[";
    for (const auto& x : actions) {
        s += kind_name(x.kind);
        // Only these two kinds are built with a time here; for the others the number would be a
        // meaningless zero.
        if (x.kind == A::QueueReload || x.kind == A::WatchAt)
            s += "@" + std::to_string(x.at_ms);
        if (!x.text.empty())
            s += "(" + x.text + ")";
        s += " ";
    }
    return s + "]";
}

// The actions are the full list expected from this one event, in order, and an empty list means
// the event must cause nothing. The phase is the one after the event, even where it has not
// changed.
struct Step {
    WindowEvent event;
    std::vector<A> actions;
    Phase phase;
};

// An allowed navigation replaces the page, so the answer has two parts: the permission first, then
// the old page's listeners dropped. A refusal is a single action and leaves the listeners alone.
const std::vector<A> kAllow = {a(A::AllowNavigation), a(A::ForgetListeners)};
const std::vector<A> kRefuse = {a(A::RefuseNavigation)};

// The kind comes first and the address may be left out, so most refusals in the table ask for the
// right page in the wrong way.
ev::NavigationAsked nav(NavigationKind kind, std::string url = kPage) { return {std::move(url), kind}; }
// The one form of navigation that is ever allowed: started by program, to the configured page. It
// still needs a LoadPage that has not been used yet, so the same event is refused in the Created,
// Ready, Ended and Closed phases.
ev::NavigationAsked shells_load() { return nav(NavigationKind::Program); }

// Opened and its page loaded, as at every start.
std::vector<Step> started() {
    // Loading lasts from the LoadPage action until the end of the allowed load. This first load
    // has no state handed over, so its end asks for nothing, unlike the end of a reload in
    // crash_and_back().
    return {
        {ev::Open{}, {a(A::LoadPage)}, Phase::Loading},
        {shells_load(), kAllow, Phase::Loading},
        {ev::LoadFinished{}, {}, Phase::Ready},
    };
}

// Joins two runs into one for the same machine, so the second starts in whatever state the first
// leaves. The first is taken by value and extended, which lets calls be nested to build longer
// histories.
std::vector<Step> then(std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Holds the label "control", which must stay the one the machine is built with in the test below,
// and has no delay in it, so it fits only ends that are followed by a reload at once.
const std::string kCrashLine = "Web process of window control crashed: loading its page again";

// A crash at `now` with the page loaded, then the queue's turn at the same time.
std::vector<Step> crash_and_back(std::int64_t now) {
    // Fits only where the pacing adds no wait, since the reload is queued for the time of the
    // crash itself. The order matters: the state is handed over before the page is loaded, and the
    // hand-over script and the queue's turn are given up only once that load has finished.
    return {
        {ev::ProcessEnded{Ending::Crashed, now},
         {a(A::ForgetListeners), report(kCrashLine), queue_at(now)},
         Phase::Ended},
        {ev::ReloadDue{now}, {a(A::HandOverState), a(A::LoadPage)}, Phase::Loading},
        {shells_load(), kAllow, Phase::Loading},
        {ev::LoadFinished{}, {a(A::RemoveHandOverScript), a(A::ReloadDone)}, Phase::Ready},
    };
}

}  // namespace

// Feeds each run of events to one machine and compares actions and phase after every event. The
// machine gets its times from the events and only returns what is to be done, so hours of waiting
// or a hung process need no timer, view or real process here.
TEST(WindowMachine, Transitions) {
    // The name goes into the failure trace, and most names state the rule that the case pins down.
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // Pacing: a page that ends soon after its reload is at first brought back at once, then made
    // to wait. With reloads at 0 and 100, the crash at 100 is queued for 100, but the one at 200
    // is queued for 700. A crash exactly kQuickMs after the reload at 700 already counts as a long
    // enough life and is queued without delay.
    const std::int64_t quick = ReloadPacing::kQuickMs;
    // The limit is inclusive. For a silence begun at 1,000, a tick at 1,000 + limit - 1 asks to be
    // woken again at 1,000 + limit, and the tick at that time ends the process. An early tick is
    // thus answered with the same due time, not with a new full wait.
    const std::int64_t limit = WindowMachine::kSilenceLimitMs;
    // Expected when the process ends by the shell after the machine itself asked for EndProcess.
    // The same ByShell ending without that request brings nothing back and leaves the phase at
    // Ready, so the machine has to remember that it asked.
    const std::string hung_line = "Web process of window control stopped answering: loading its page again";
    // Silence has two sources, the Responsive verdict and unanswered probes. A repeated verdict
    // does not restart the time. Probes are answered oldest first: with probes at 0 and 100, one
    // answer moves the due time from limit to 100 + limit. A tick with nothing silent does
    // nothing, so a timer set earlier need not be cancelled. A turn from the queue is given back
    // with ReloadDone even in the Closed phase, and RemoveHandOverScript appears only between a
    // reload's hand-over and the end of its load.
    const std::vector<Case> cases = {
        {"first load: the configured page, once", started()},
        {"the view's own start page before the shell's load is refused and its end ignored",
         {{ev::Open{}, {a(A::LoadPage)}, Phase::Loading},
          {nav(NavigationKind::Program, "about:blank"), kRefuse, Phase::Loading},
          {ev::LoadFinished{}, {}, Phase::Loading},
          {shells_load(), kAllow, Phase::Loading},
          {ev::LoadFinished{}, {}, Phase::Ready}}},
        {"nothing is loaded before the window opens",
         {{shells_load(), kRefuse, Phase::Created}, {ev::LoadFinished{}, {}, Phase::Created}}},
        {"opening twice loads once", then(started(), {{ev::Open{}, {}, Phase::Ready}})},
        {"with the page loaded, every navigation is refused and the page stays",
         then(started(),
              {
                  {nav(NavigationKind::Reload), kRefuse, Phase::Ready},
                  {nav(NavigationKind::BackForward, "about:blank"), kRefuse, Phase::Ready},
                  {nav(NavigationKind::BackForward), kRefuse, Phase::Ready},
                  {nav(NavigationKind::FormSubmit, std::string(kPage) + "?"), kRefuse, Phase::Ready},
                  {nav(NavigationKind::FormResubmit), kRefuse, Phase::Ready},
                  {nav(NavigationKind::Link, "pelmora://localhost/index.html"), kRefuse, Phase::Ready},
                  {nav(NavigationKind::Program, "about:blank"), kRefuse, Phase::Ready},
                  {nav(NavigationKind::Program, "https://example.com/"), kRefuse, Phase::Ready},
                  // A script's own load of the same page would start an empty game too.
                  {shells_load(), kRefuse, Phase::Ready},
              })},
        {"while the shell's load is on its way, only that one navigation goes",
         {{ev::Open{}, {a(A::LoadPage)}, Phase::Loading},
          {nav(NavigationKind::FormSubmit, std::string(kPage) + "?"), kRefuse, Phase::Loading},
          {nav(NavigationKind::Reload), kRefuse, Phase::Loading},
          {nav(NavigationKind::Link), kRefuse, Phase::Loading},
          {shells_load(), kAllow, Phase::Loading},
          {shells_load(), kRefuse, Phase::Loading},
          {nav(NavigationKind::Reload), kRefuse, Phase::Loading},
          {ev::LoadFinished{}, {}, Phase::Ready}}},
        {"crash: reported, loaded again with the state handed over, which goes once the load is over",
         then(started(), crash_and_back(1'000))},
        {"crash while the first load runs: brought back the same way",
         {{ev::Open{}, {a(A::LoadPage)}, Phase::Loading},
          {shells_load(), kAllow, Phase::Loading},
          {ev::ProcessEnded{Ending::Crashed, 10},
           {a(A::ForgetListeners), report(kCrashLine), queue_at(10)},
           Phase::Ended},
          {ev::LoadFinished{}, {}, Phase::Ended},
          {ev::ReloadDue{20}, {a(A::HandOverState), a(A::LoadPage)}, Phase::Loading}}},
        {"ended again while coming back: the old hand-over script goes, a new one comes with the next load",
         then(started(), {{ev::ProcessEnded{Ending::Crashed, 0},
                           {a(A::ForgetListeners), report(kCrashLine), queue_at(0)},
                           Phase::Ended},
                          {ev::ReloadDue{0}, {a(A::HandOverState), a(A::LoadPage)}, Phase::Loading},
                          {shells_load(), kAllow, Phase::Loading},
                          {ev::ProcessEnded{Ending::Crashed, 100},
                           {a(A::ForgetListeners), a(A::RemoveHandOverScript), report(kCrashLine), queue_at(100)},
                           Phase::Ended},
                          {ev::ReloadDue{100}, {a(A::HandOverState), a(A::LoadPage)}, Phase::Loading}})},
        {"a page that keeps ending soon after its reloads waits longer each time",
         then(
             then(then(started(), crash_and_back(0)), crash_and_back(100)),
             {{ev::ProcessEnded{Ending::Crashed, 200},
               {a(A::ForgetListeners),
                report("Web process of window control crashed again: loading its page again in 500 ms"), queue_at(700)},
               Phase::Ended},
              {ev::ReloadDue{700}, {a(A::HandOverState), a(A::LoadPage)}, Phase::Loading},
              {shells_load(), kAllow, Phase::Loading},
              {ev::LoadFinished{}, {a(A::RemoveHandOverScript), a(A::ReloadDone)}, Phase::Ready},
              // Lived long enough: at once again.
              {ev::ProcessEnded{Ending::Crashed, 700 + quick},
               {a(A::ForgetListeners), report(kCrashLine), queue_at(700 + quick)},
               Phase::Ended}})},
        {"ended for its memory: its own words in the line",
         then(started(), {{ev::ProcessEnded{Ending::MemoryLimit, 5},
                           {a(A::ForgetListeners),
                            report("Web process of window control exceeded its memory limit: loading its page again"),
                            queue_at(5)},
                           Phase::Ended}})},
        {"ended by the shell itself: nothing brought back",
         then(started(), {{ev::ProcessEnded{Ending::ByShell, 5}, {}, Phase::Ready}})},
        {"no process before the window opens, nor while waiting",
         then({{ev::ProcessEnded{Ending::Crashed, 0}, {}, Phase::Created}},
              then(started(), {{ev::ProcessEnded{Ending::Crashed, 0},
                                {a(A::ForgetListeners), report(kCrashLine), queue_at(0)},
                                Phase::Ended},
                               {ev::ProcessEnded{Ending::Crashed, 1}, {}, Phase::Ended}}))},
        {"while waiting to come back, navigations are refused",
         then(started(), {{ev::ProcessEnded{Ending::Crashed, 0},
                           {a(A::ForgetListeners), report(kCrashLine), queue_at(0)},
                           Phase::Ended},
                          {shells_load(), kRefuse, Phase::Ended},
                          {nav(NavigationKind::Reload), kRefuse, Phase::Ended}})},
        {"a turn given to a page not waiting is handed back at once",
         then(started(), {{ev::ReloadDue{0}, {a(A::ReloadDone)}, Phase::Ready}})},
        {"closed with the page loaded: listeners, hand-over and queue place go",
         then(started(), {{ev::Closed{}, {a(A::ForgetListeners), a(A::EndHandOver), a(A::LeaveQueue)}, Phase::Closed},
                          {ev::Closed{}, {}, Phase::Closed},
                          {shells_load(), kRefuse, Phase::Closed},
                          {ev::ProcessEnded{Ending::Crashed, 0}, {}, Phase::Closed},
                          {ev::ReloadDue{0}, {a(A::ReloadDone)}, Phase::Closed}})},
        {"closed while coming back: its hand-over script goes too",
         then(started(), {{ev::ProcessEnded{Ending::Crashed, 0},
                           {a(A::ForgetListeners), report(kCrashLine), queue_at(0)},
                           Phase::Ended},
                          {ev::ReloadDue{0}, {a(A::HandOverState), a(A::LoadPage)}, Phase::Loading},
                          {ev::Closed{},
                           {a(A::ForgetListeners), a(A::EndHandOver), a(A::RemoveHandOverScript), a(A::LeaveQueue)},
                           Phase::Closed},
                          {ev::LoadFinished{}, {}, Phase::Closed}})},
        {"stopped answering (WebKit's verdict) past the limit: its process is ended, and the page comes back "
         "as after a crash, with its own line",
         then(started(), {{ev::Responsive{false, 1'000}, {watch_at(1'000 + limit)}, Phase::Ready},
                          // Early by the silence's clock: looked at again when due.
                          {ev::Tick{1'000 + limit - 1}, {watch_at(1'000 + limit)}, Phase::Ready},
                          {ev::Tick{1'000 + limit}, {a(A::EndProcess)}, Phase::Ready},
                          // Ending: nothing more is asked while it goes.
                          {ev::Tick{2'000 + limit}, {}, Phase::Ready},
                          {ev::ProbeSent{2'000 + limit}, {}, Phase::Ready},
                          {ev::ProcessEnded{Ending::ByShell, 1'100 + limit},
                           {a(A::ForgetListeners), report(hung_line), queue_at(1'100 + limit)},
                           Phase::Ended},
                          {ev::ReloadDue{1'100 + limit}, {a(A::HandOverState), a(A::LoadPage)}, Phase::Loading},
                          {shells_load(), kAllow, Phase::Loading},
                          {ev::LoadFinished{}, {a(A::RemoveHandOverScript), a(A::ReloadDone)}, Phase::Ready},
                          // Silent again later: watched afresh.
                          {ev::Responsive{false, 9'000}, {watch_at(9'000 + limit)}, Phase::Ready}})},
        {"a clock that ran slower than the timers: looked at again until the limit is reached by it",
         then(started(), {{ev::ProbeSent{0}, {watch_at(limit)}, Phase::Ready},
                          {ev::Tick{limit / 4}, {watch_at(limit)}, Phase::Ready},
                          {ev::Tick{limit / 2}, {watch_at(limit)}, Phase::Ready},
                          {ev::Tick{limit - 1}, {watch_at(limit)}, Phase::Ready},
                          {ev::ProbeAnswered{}, {}, Phase::Ready},
                          {ev::Tick{limit}, {}, Phase::Ready}})},
        {"answering again within the limit: nothing ended",
         then(started(), {{ev::Responsive{false, 0}, {watch_at(limit)}, Phase::Ready},
                          {ev::Responsive{false, 10}, {}, Phase::Ready},
                          {ev::Responsive{true, limit - 1}, {}, Phase::Ready},
                          {ev::Tick{limit}, {}, Phase::Ready}})},
        {"probes: the oldest one not answered counts",
         then(started(), {{ev::ProbeSent{0}, {watch_at(limit)}, Phase::Ready},
                          {ev::ProbeSent{100}, {}, Phase::Ready},
                          {ev::ProbeAnswered{}, {watch_at(100 + limit)}, Phase::Ready},
                          {ev::Tick{limit}, {watch_at(100 + limit)}, Phase::Ready},
                          {ev::Tick{100 + limit}, {a(A::EndProcess)}, Phase::Ready}})},
        {"probes answered in time: nothing ended", then(started(), {{ev::ProbeSent{0}, {watch_at(limit)}, Phase::Ready},
                                                                    {ev::ProbeAnswered{}, {}, Phase::Ready},
                                                                    {ev::ProbeAnswered{}, {}, Phase::Ready},
                                                                    {ev::Tick{limit}, {}, Phase::Ready}})},
        {"while loading, a silent page is watched too",
         {{ev::Open{}, {a(A::LoadPage)}, Phase::Loading},
          {ev::ProbeSent{0}, {watch_at(limit)}, Phase::Loading},
          {ev::Tick{limit}, {a(A::EndProcess)}, Phase::Loading}}},
        {"no page, nothing watched",
         {{ev::Responsive{false, 0}, {}, Phase::Created},
          {ev::ProbeSent{0}, {}, Phase::Created},
          {ev::Tick{limit}, {}, Phase::Created}}},
        {"a crash while silent: the crash line, and the silence is forgotten",
         then(started(), {{ev::Responsive{false, 0}, {watch_at(limit)}, Phase::Ready},
                          {ev::ProbeSent{0}, {watch_at(limit)}, Phase::Ready},
                          {ev::ProcessEnded{Ending::Crashed, 10},
                           {a(A::ForgetListeners), report(kCrashLine), queue_at(10)},
                           Phase::Ended},
                          {ev::ReloadDue{10}, {a(A::HandOverState), a(A::LoadPage)}, Phase::Loading},
                          {ev::Tick{limit}, {}, Phase::Loading}})},
    };
    for (const auto& c : cases) {
        // Names the case in every failure reported below it, from either comparison.
        SCOPED_TRACE(c.name);
        // A new machine for each case, because phase, pacing and silence all build up over the
        // events. The label has to match the one in the expected report lines.
        WindowMachine machine("control", kPage);
        // The starting phase is checked apart, since the steps only give phases that follow an
        // event.
        EXPECT_EQ(machine.phase(), Phase::Created);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            // Counted from zero over the joined run: in a case built on started(), steps 0 to 2
            // are the first load and the case's own events begin at 3.
            SCOPED_TRACE("step " + std::to_string(i));
            // Handling an event changes the machine, so it is called once for each step and the
            // result kept for both the comparison and the message.
            const auto got = machine.handle(c.steps[i].event);
            // Compares whole lists, so a missing, additional or reordered action fails. show()
            // makes the two lists readable in the output.
            EXPECT_EQ(got, c.steps[i].actions) << "got " << show(got) << ", expected " << show(c.steps[i].actions);
            // Neither check stops the run. After one wrong step the later ones may fail as a
            // consequence, so the first failure of a case is the one to look at.
            EXPECT_EQ(machine.phase(), c.steps[i].phase);
        }
    }
}

// The wording on its own, without a machine. The reason picks the verb, and a delay above zero
// adds both "again" and the time: Crashed with 1000 gives "crashed again" and "in 1000 ms", while
// zero gives neither.
TEST(WindowMachine, ProcessEndedLine) {
    struct Case {
        const char* label;
        Ending why;
        std::int64_t delay;
        const char* line;
    };
    // The type is written out on each row because a loop over a braced list has to deduce its
    // element type from the rows.
    for (const auto& c : {
             Case{"main", Ending::Crashed, 0, "Web process of window main crashed: loading its page again"},
             Case{"control", Ending::MemoryLimit, 0,
                  "Web process of window control exceeded its memory limit: loading its page again"},
             Case{"main", Ending::Hung, 0, "Web process of window main stopped answering: loading its page again"},
             Case{"main", Ending::Crashed, 1000,
                  "Web process of window main crashed again: loading its page again in 1000 ms"},
         }) {
        EXPECT_EQ(process_ended_line(c.label, c.why, c.delay), c.line);
    }
}
