// Each window's machine (window_machine.hpp) fed from its web view's signals, and its actions
// carried out on WebKit, the event bus and the recovery queue. What to do is the machine's
// to decide; this file only translates.
#include <wx/frame.h>
#include <wx/webview.h>

#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app.hpp"
#include "assets.hpp"
#include "key_gate.hpp"
#include "page_api.hpp"
#include "runnable_clock.hpp"
#include "shell_frame.hpp"

namespace pelmora::shell {

namespace {

std::int64_t monotonic_ms() { return g_get_monotonic_time() / 1000; }

// This process's web processes: its children named as WebKit names them. Empty where /proc
// does not tell.
std::vector<int> find_web_processes() {
    std::vector<int> pids;
    GDir* tasks = g_dir_open("/proc/self/task", 0, nullptr);
    if (tasks == nullptr)
        return pids;
    while (const gchar* task = g_dir_read_name(tasks)) {
        std::ifstream children(std::string("/proc/self/task/") + task + "/children");
        int pid = 0;
        while (children >> pid) {
            std::string name;
            std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), name);
            if (name.rfind("WebKitWebProces", 0) == 0)
                pids.push_back(pid);
        }
    }
    g_dir_close(tasks);
    return pids;
}

// The time the main thread of each of these web processes has waited for a CPU (the
// kernel's schedstat), by process id; a process that has gone is left out.
std::map<int, std::int64_t> cpu_waits(const std::vector<int>& pids) {
    std::map<int, std::int64_t> waits;
    for (const int pid : pids) {
        std::int64_t ran_ns = 0;
        std::int64_t waited_ns = 0;
        if (std::ifstream("/proc/" + std::to_string(pid) + "/schedstat") >> ran_ns >> waited_ns)
            waits[pid] = waited_ns;
    }
    return waits;
}

}  // namespace

// The pages' silence clock (main thread only). The web processes it reads are those the views
// had when a page last committed a load or a process last ended: the only times they change.
// Where /proc does not tell, the list is empty and the clock is the wall clock.
std::int64_t App::silence_clock_ms() {
    const std::int64_t now = monotonic_ms();
    std::map<int, std::int64_t> waits = cpu_waits(web_processes_);
    if (waits.size() != web_processes_.size()) {  // one has ended before its view said so
        look_for_web_processes();
        waits = cpu_waits(web_processes_);
    }
    return silence_clock_.now_ms(now, waits);
}

void App::look_for_web_processes() { web_processes_ = find_web_processes(); }

namespace {

NavigationKind kind_of(WebKitNavigationType type) {
    switch (type) {
        case WEBKIT_NAVIGATION_TYPE_LINK_CLICKED:
            return NavigationKind::Link;
        case WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED:
            return NavigationKind::FormSubmit;
        case WEBKIT_NAVIGATION_TYPE_BACK_FORWARD:
            return NavigationKind::BackForward;
        case WEBKIT_NAVIGATION_TYPE_RELOAD:
            return NavigationKind::Reload;
        case WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED:
            return NavigationKind::FormResubmit;
        case WEBKIT_NAVIGATION_TYPE_OTHER:
        default:
            return NavigationKind::Program;
    }
}

Ending ending_of(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
        case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
            return Ending::MemoryLimit;
        case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
            return Ending::ByShell;
        case WEBKIT_WEB_PROCESS_CRASHED:
        default:
            return Ending::Crashed;
    }
}

}  // namespace

struct Window::PageGlue {
    PageGlue(App& a, Window& w, std::string page_url) : app(a), window(w), machine(w.label(), std::move(page_url)) {}
    ~PageGlue() {
        if (hand_over != nullptr)
            webkit_user_script_unref(hand_over);
    }
    App& app;
    Window& window;
    WindowMachine machine;
    WebKitUserContentManager* content = nullptr;
    // The hand-over script of the current recovery load, in the view's user content manager
    // from the reload until that load has finished.
    WebKitUserScript* hand_over = nullptr;

    void remove_hand_over() {
        if (hand_over == nullptr)
            return;
        if (content != nullptr)
            webkit_user_content_manager_remove_script(content, hand_over);
        webkit_user_script_unref(hand_over);
        hand_over = nullptr;
    }

    // Connected after wxWebView's own handler, which lets every navigation through to here.
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data) {
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
            return FALSE;
        auto* glue = static_cast<Window::PageGlue*>(data);
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        const auto actions = glue->machine.handle(window_event::NavigationAsked{
            uri != nullptr ? uri : "", kind_of(webkit_navigation_action_get_navigation_type(action))});
        const bool refused = std::any_of(actions.begin(), actions.end(), [](const WindowAction& a) {
            return a.kind == WindowAction::RefuseNavigation;
        });
        if (refused)
            webkit_policy_decision_ignore(decision);
        glue->app.apply(glue->window, actions);
        return refused ? TRUE : FALSE;
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent load_event, gpointer data) {
        auto* glue = static_cast<Window::PageGlue*>(data);
        if (load_event == WEBKIT_LOAD_COMMITTED)  // a web process of its own serves the page now
            glue->app.look_for_web_processes();
        if (load_event != WEBKIT_LOAD_FINISHED)
            return;
        glue->app.apply(glue->window, glue->machine.handle(window_event::LoadFinished{}));
    }

    static void on_responsive_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
        auto* glue = static_cast<Window::PageGlue*>(data);
        glue->app.feed(glue->window,
                       window_event::Responsive{webkit_web_view_get_is_web_process_responsive(view) != FALSE,
                                                glue->app.silence_clock_ms()});
    }

    static void on_probe_answered(GObject* view, GAsyncResult* result, gpointer data) {
        auto* glue = static_cast<Window::PageGlue*>(data);
        // Whatever the answer (an error too, the process gone): the probe is over.
        if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr))
            g_object_unref(value);
        glue->app.feed(glue->window, window_event::ProbeAnswered{});
    }

    static gboolean on_watch(gpointer data) {
        auto* glue = static_cast<Window::PageGlue*>(data);
        glue->app.feed(glue->window, window_event::Tick{glue->app.silence_clock_ms()});
        return G_SOURCE_REMOVE;
    }

    static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
        auto* glue = static_cast<Window::PageGlue*>(data);
        return glue->app.on_script_dialog(glue->window, dialog) ? TRUE : FALSE;
    }

    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
        auto* glue = static_cast<Window::PageGlue*>(data);
        if (glue->window.keys_)
            glue->window.keys_->page_gone();
        glue->app.look_for_web_processes();
        glue->app.apply(glue->window,
                        glue->machine.handle(window_event::ProcessEnded{ending_of(reason), monotonic_ms()}));
    }
};

Window::Window(WindowConfig config) : config_(std::move(config)) {}

Window::~Window() = default;

void App::attach_glue(Window& window) {
    window.glue_ = std::make_unique<Window::PageGlue>(*this, window, page_url(window.config().page));
    Window::PageGlue* glue = window.glue_.get();
    auto* native = static_cast<WebKitWebView*>(window.webview()->native()->GetNativeBackend());
    glue->content = webkit_web_view_get_user_content_manager(native);
    g_signal_connect(native, "decide-policy", G_CALLBACK(&Window::PageGlue::on_decide_policy), glue);
    g_signal_connect(native, "load-changed", G_CALLBACK(&Window::PageGlue::on_load_changed), glue);
    g_signal_connect(native, "web-process-terminated", G_CALLBACK(&Window::PageGlue::on_web_process_terminated), glue);
    g_signal_connect(native, "notify::is-web-process-responsive", G_CALLBACK(&Window::PageGlue::on_responsive_changed),
                     glue);
    // The page's messages and questions become the shell's own dialogs, where configured.
    if (config_.page_dialogs)
        g_signal_connect(native, "script-dialog", G_CALLBACK(&Window::PageGlue::on_script_dialog), glue);
}

void App::send_script(std::string_view label, const std::string& script) {
    Window* window = get_window(label);
    if (window == nullptr || window->webview() == nullptr)
        return;
    wxWebView* view = window->webview()->native();
    view->RunScriptAsync(wxString::FromUTF8(script));
    // A hidden page changes nothing WebKit watches for answers: the shell asks for one itself,
    // right behind the script (a page runs them in order).
    feed(*window, window_event::ProbeSent{silence_clock_ms()});
    webkit_web_view_evaluate_javascript(static_cast<WebKitWebView*>(view->GetNativeBackend()), "0", -1, nullptr,
                                        nullptr, nullptr, &Window::PageGlue::on_probe_answered, window->glue_.get());
}

void App::feed(Window& window, const WindowEvent& event) {
    if (window.glue_)
        apply(window, window.glue_->machine.handle(event));
}

void App::apply(Window& window, const std::vector<WindowAction>& actions) {
    Window::PageGlue& glue = *window.glue_;
    const std::string& label = window.label();
    bool queue_changed = false;
    for (const WindowAction& a : actions) {
        switch (a.kind) {
            case WindowAction::LoadPage:
                if (Webview* view = window.webview()) {
                    // The configured page, not a reload of whatever the view last held: the
                    // process may have ended before the page itself had been committed.
                    view->native()->LoadURL(to_wx(page_url(window.config().page)));
                }
                break;
            case WindowAction::AllowNavigation:
            case WindowAction::RefuseNavigation:
                break;  // carried out by the policy handler that asked
            case WindowAction::ForgetListeners:
                bus_.forget_window(label);
                break;
            case WindowAction::HandOverState:
                glue.remove_hand_over();
                if (config_.inject_global_api && glue.content != nullptr) {
                    // The state as it stands now, for this one load; what is emitted until the
                    // page listens reaches it when it registers its listeners (EventBus::listen).
                    const std::string source = restored_state_script(bus_.hand_over(label));
                    glue.hand_over =
                        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
                    webkit_user_content_manager_add_script(glue.content, glue.hand_over);
                }
                break;
            case WindowAction::RemoveHandOverScript:
                glue.remove_hand_over();
                break;
            case WindowAction::EndHandOver:
                bus_.end_hand_over(label);
                break;
            case WindowAction::Report:
                std::fprintf(stderr, "%s\n", a.text.c_str());
                std::fflush(stderr);
                break;
            case WindowAction::QueueReload:
                recoveries_.ended(&window, window.config().recovery_rank, a.at_ms);
                queue_changed = true;
                tell_page_watcher(PageEvent::Kind::Reloading, label);
                break;
            case WindowAction::ReloadDone:
                recoveries_.finished(&window);
                queue_changed = true;
                tell_page_watcher(PageEvent::Kind::Loaded, label);
                break;
            case WindowAction::LeaveQueue:
                recoveries_.drop(&window);
                queue_changed = true;
                break;
            case WindowAction::WatchAt:
                // Due by the silence's clock; at the latest as soon by the wall clock (the
                // tick then looks again if that clock ran slower).
                g_timeout_add(static_cast<guint>(std::max<std::int64_t>(0, a.at_ms - silence_clock_ms())),
                              &Window::PageGlue::on_watch, &glue);
                break;
            case WindowAction::EndProcess:
                if (Webview* view = window.webview())
                    webkit_web_view_terminate_web_process(
                        static_cast<WebKitWebView*>(view->native()->GetNativeBackend()));
                break;
        }
    }
    // Never from inside WebKit's signal: the timer loads the next page due.
    if (queue_changed)
        schedule_recoveries();
}

void App::schedule_recoveries() {
    if (recovery_timer_ != 0)
        g_source_remove(recovery_timer_);
    recovery_timer_ = 0;
    const auto at = recoveries_.wake_at();
    if (!at)
        return;
    const std::int64_t wait_ms = std::max<std::int64_t>(0, *at - monotonic_ms());
    recovery_timer_ = g_timeout_add(
        static_cast<guint>(wait_ms),
        +[](gpointer app) -> gboolean {
            auto* self = static_cast<App*>(app);
            self->recovery_timer_ = 0;
            const std::int64_t now = monotonic_ms();
            if (const auto due = self->recoveries_.take(now))
                self->feed(**due, window_event::ReloadDue{now});
            self->schedule_recoveries();
            return G_SOURCE_REMOVE;
        },
        this);
}

}  // namespace pelmora::shell
