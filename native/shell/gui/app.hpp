// The web-view shell on wxWidgets + wxWebView (WebKitGTK): an application builder, the
// windows of the configuration with one web view each, the pages' command bridge and the
// default menu. Split by job: app.cpp (the application's life, menus, quitting),
// window_creation.cpp (windows, web views and WebKit's settings), window_glue.cpp (each
// window's machine fed from WebKit's signals, its actions carried out).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commands.hpp"
#include "config.hpp"
#include "page_recovery.hpp"
#include "page_watch.hpp"
#include "questions.hpp"
#include "result.hpp"
#include "runnable_clock.hpp"
#include "single_instance.hpp"
#include "window_machine.hpp"

class wxFrame;
class wxWebView;
typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitScriptDialog WebKitScriptDialog;

namespace pelmora::shell {

class App;
class KeyGate;
class Window;

// Runs once, on the main thread, when the loop is ready and every configured window exists.
// Captures nothing: a plain function.
using SetupHook = Outcome (*)(App& app);

// An extension adds its script to every page (after the shell's own API) and its commands.
struct Extension {
    std::string init_script;
    std::function<void(CommandRouter&)> install;
};

// The URL and file opener with its default options: window.__PELMORA__.opener, link-click
// handling, opener:* commands using the system's handlers.
Extension opener_extension();

class Webview {
public:
    const std::string& label() const { return label_; }
    Window& window() const { return *window_; }
    wxWebView* native() const { return view_; }

private:
    friend class App;
    friend class Window;
    Webview(std::string label, Window* window, wxWebView* view)
        : label_(std::move(label)), window_(window), view_(view) {}
    std::string label_;
    Window* window_;
    wxWebView* view_;
};

class Window {
public:
    ~Window();
    const std::string& label() const { return config_.label; }
    const WindowConfig& config() const { return config_; }
    wxFrame* frame() const { return frame_; }
    // A window created from the configuration that holds exactly this web view.
    Webview* webview() const { return webview_.get(); }
    // Switches the window's shadow on or off; see the definition for what X11 allows.
    Outcome set_shadow(bool enabled);

private:
    friend class App;
    explicit Window(WindowConfig config);
    WindowConfig config_;
    wxFrame* frame_ = nullptr;
    std::unique_ptr<Webview> webview_;
    bool holds_scheme_ = false;
    // Its keys, in typing order between its page and the dialogs over it.
    std::unique_ptr<KeyGate> keys_;
    // The window's machine and the WebKit objects its actions act on (window_glue.cpp).
    struct PageGlue;
    std::unique_ptr<PageGlue> glue_;
};

class App {
public:
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    Webview* get_webview(std::string_view label) const;
    Window* get_window(std::string_view label) const;
    const std::vector<std::unique_ptr<Window>>& windows() const { return windows_; }
    const AppConfig& config() const { return config_; }

    // Runs the event loop on the main thread until the application quits, then ends the
    // process with status 0 without stopping the worker threads.
    [[noreturn]] void run();
    void quit();
    // Quit as the operator asked (menu, shortcut): asks first while something would be lost.
    void request_quit();

    // The window a second start asked for has come to the front (it has the keyboard).
    void window_came_to_front() { instance_.came_to_front(); }

    // One watcher of the pages (a second replaces the first).
    void watch_pages(PageWatcher watcher) { page_watcher_ = std::move(watcher); }

private:
    friend class Builder;
    friend class ShellFrame;
    friend struct Window::PageGlue;
    App(AppConfig config, SetupHook hook, std::vector<Extension> extensions, InstanceClaim instance);

    // window_creation.cpp
    Outcome create_window(const WindowConfig& config);

    // app.cpp
    void on_ready();
    void on_page_message(Webview& view, const std::string& text);
    // The window is about to close; false when it stays open (the operator chose to stay).
    bool on_close_asked(Window& window, bool can_refuse);
    void on_window_closed(Window& window);
    // Would closing this window leave no visible window, ending the application?
    bool is_last_visible(const Window& window) const;
    // The quit question; true when the operator chose to quit.
    bool operator_confirms_quit(Window* parent);
    // Another start of the application asked for this one, with the launcher's activation
    // token (empty: none): its first shown window comes to the front, or the question open
    // over it. True when it is in front already; else the instance claim learns when it comes.
    bool on_activated(const std::string& token);
    // A window became the active one: the keyboard goes where its page expects it, or to the
    // question open over it.
    void on_window_focused(Window& window);
    // The web view of the window takes the keyboard within its window.
    static void focus_page(Window& window);

    // questions.cpp
    // Asks `q` in a modal dialog over `parent` (none: on its own) and waits for the answer.
    // The dialog takes the keyboard once shown; when it closes without quitting, the keyboard
    // goes back to the parent's page.
    Answer ask(Window* parent, const Question& q);
    // A dialog of ours open over this frame, if any (the latest).
    GtkWidget* open_question_over(const wxFrame* frame) const;
    // WebKit's script-dialog signal of a window's view; true: handled here.
    bool on_script_dialog(Window& window, WebKitScriptDialog* dialog);
    void answer_page(Window& window, WebKitScriptDialog* dialog);

    // window_glue.cpp
    void attach_glue(Window& window);
    // Runs a script in the page of the window labelled `label` (none: nothing), and watches the
    // page's answer to it (a page that stops answering).
    void send_script(std::string_view label, const std::string& script);
    void feed(Window& window, const WindowEvent& event);
    // The clock the pages' silence is measured by (runnable_clock.hpp), and the look for the
    // web processes it reads.
    std::int64_t silence_clock_ms();
    void look_for_web_processes();
    void apply(Window& window, const std::vector<WindowAction>& actions);
    // Arms the one timer that takes the next page due to come back from recoveries_.
    void schedule_recoveries();
    void tell_page_watcher(PageEvent::Kind kind, std::string_view window) const {
        if (page_watcher_)
            page_watcher_({kind, window});
    }

    AppConfig config_;
    SetupHook hook_;
    std::vector<Extension> extensions_;
    std::string page_scripts_;
    EventBus bus_;
    CommandRouter router_;
    std::vector<std::unique_ptr<Window>> windows_;
    // The windows it holds outlive it: none leaves windows_, which goes after it.
    RecoveryQueue<Window*> recoveries_;
    unsigned recovery_timer_ = 0;  // GLib source id, 0: none
    RunnableClock silence_clock_;
    std::vector<int> web_processes_;  // this process's WebKit web processes, as last looked for
    bool scheme_registered_ = false;
    PageWatcher page_watcher_;
    InstanceClaim instance_;
    bool asking_ = false;  // the quit question is up
    struct OpenQuestion {
        const wxFrame* parent;
        GtkWidget* dialog;
    };
    std::vector<OpenQuestion> open_questions_;  // oldest first
};

class Builder {
public:
    static Builder default_builder() { return Builder(); }
    Builder& setup(SetupHook hook);
    Builder& register_extension(Extension ext);
    // The name this instance holds on the session bus (see claim_single_instance).
    Builder& instance(InstanceClaim claim);

    // Starts the window system on the calling (main) thread, registers the command groups and
    // the extensions. Either an application or the error text.
    struct Built {
        std::unique_ptr<App> app;
        std::string error;
    };
    Built build(AppConfig config);

private:
    Builder() = default;
    SetupHook hook_ = nullptr;
    std::vector<Extension> extensions_;
    InstanceClaim instance_;
};

}  // namespace pelmora::shell
