// The application's life: building it, its event loop, the default menu, closing windows and
// quitting (asking first while something would be lost), and coming to the front when the
// application is started again.
#include "app.hpp"

#include <wx/app.h>
#include <wx/menu.h>
#include <wx/webview.h>

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "activation.hpp"
#include "caret_blink_gtk.hpp"
#include "desktop_identity.hpp"
#include "page_api.hpp"
#include "quitting.hpp"
#include "shell_frame.hpp"
#include "startup.hpp"
#include "web_engine_memory.hpp"
#include "web_engine_network.hpp"
#include "window_commands.hpp"

namespace pelmora::shell {

namespace {

class ShellWxApp : public wxApp {
public:
    // The application takes no command-line options: the base class would parse them.
    bool OnInit() override { return true; }
};

enum MenuId { kIdFullScreen = wxID_HIGHEST + 1, kIdMinimize };

// Every window with decorations gets the default menu: the application's Quit and Close
// Window, the Edit items acting on the page, Full Screen and Minimize. Nothing in it loads
// or reloads a page.
wxMenuBar* default_menu_bar() {
    auto* file = new wxMenu;
    file->Append(wxID_CLOSE, "&Close Window\tCtrl+W");
    file->AppendSeparator();
    file->Append(wxID_EXIT, "&Quit\tCtrl+Q");
    auto* edit = new wxMenu;
    edit->Append(wxID_UNDO, "&Undo\tCtrl+Z");
    edit->Append(wxID_REDO, "&Redo\tCtrl+Shift+Z");
    edit->AppendSeparator();
    edit->Append(wxID_CUT, "Cu&t\tCtrl+X");
    edit->Append(wxID_COPY, "&Copy\tCtrl+C");
    edit->Append(wxID_PASTE, "&Paste\tCtrl+V");
    edit->Append(wxID_SELECTALL, "Select &All\tCtrl+A");
    auto* view = new wxMenu;
    view->Append(kIdFullScreen, "&Full Screen\tF11");
    auto* window = new wxMenu;
    window->Append(kIdMinimize, "&Minimize\tCtrl+M");
    auto* bar = new wxMenuBar;
    bar->Append(file, "&File");
    bar->Append(edit, "&Edit");
    bar->Append(view, "&View");
    bar->Append(window, "&Window");
    return bar;
}

// The launcher's activation token handed to the window system, so that the next request to
// come to the front carries it: Wayland's compositors raise a window only with one, X11's
// window managers read the time of the user's action from it.
void hand_over_token(GtkWidget* widget, const std::string& token, guint32& time) {
    if (token.empty())
        return;
    GdkDisplay* display = gtk_widget_get_display(widget);
#ifdef GDK_WINDOWING_WAYLAND
    if (GDK_IS_WAYLAND_DISPLAY(display))
        gdk_wayland_display_set_startup_notification_id(display, token.c_str());
#endif
#ifdef GDK_WINDOWING_X11
    if (GDK_IS_X11_DISPLAY(display)) {
        gdk_x11_display_set_startup_notification_id(display, token.c_str());
        if (const auto at = startup_id_time(token))
            time = *at;
    }
#endif
    (void)display;
    (void)time;
}

// Brings a window to the front with the keyboard, as a second start asked; ends the
// launcher's startup notification (its busy pointer) on X11. The window system decides: a
// window that does not get the keyboard asks for attention instead (the urgency hint on X11;
// Wayland's compositors mark a window that asks without their leave). The hint goes when the
// window gets the keyboard.
void present(GtkWidget* widget, const std::string& token) {
    guint32 time = time_for_raise(widget);
    hand_over_token(widget, token, time);
    gtk_window_set_urgency_hint(GTK_WINDOW(widget), TRUE);
    gtk_window_present_with_time(GTK_WINDOW(widget), time);
#ifdef GDK_WINDOWING_X11
    if (!token.empty() && GDK_IS_X11_DISPLAY(gtk_widget_get_display(widget)))
        gdk_notify_startup_complete_with_id(token.c_str());
#endif
}

// Once the window asked for has the keyboard: it is in front, and asks for attention no more.
gboolean came_to_front(GtkWidget* widget, GdkEvent*, gpointer app) {
    g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(&came_to_front), app);
    gtk_window_set_urgency_hint(GTK_WINDOW(widget), FALSE);
    static_cast<App*>(app)->window_came_to_front();
    return FALSE;
}

// Presents `widget` and tells the instance claim when it has come to the front; true when it
// has the keyboard already.
bool present_and_watch(GtkWidget* widget, const std::string& token, App* app) {
    g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(&came_to_front), app);
    if (gtk_window_is_active(GTK_WINDOW(widget))) {
        present(widget, token);
        gtk_window_set_urgency_hint(GTK_WINDOW(widget), FALSE);
        return true;
    }
    g_signal_connect(widget, "focus-in-event", G_CALLBACK(came_to_front), app);
    present(widget, token);
    return false;
}

}  // namespace

// The window manager takes a request to come to the front as the user's when its time is
// no older than the user's last action elsewhere: the X server's time now is.
std::uint32_t time_for_raise(GtkWidget* widget) {
#ifdef GDK_WINDOWING_X11
    GdkWindow* window = gtk_widget_get_window(widget);
    if (window != nullptr && GDK_IS_X11_WINDOW(window))
        return gdk_x11_get_server_time(window);
#endif
    (void)widget;
    return GDK_CURRENT_TIME;
}

ShellFrame::ShellFrame(App& app, Window& window, const WindowConfig& c)
    : wxFrame(nullptr, wxID_ANY, to_wx(c.title), wxDefaultPosition, wxDefaultSize, frame_style(c)),
      app_(app),
      window_(window) {
    if (c.decorations) {
        SetMenuBar(default_menu_bar());
        Bind(wxEVT_MENU, [this](wxCommandEvent&) { app_.request_quit(); }, wxID_EXIT);
        Bind(wxEVT_MENU, [this](wxCommandEvent&) { Close(); }, wxID_CLOSE);
        Bind(wxEVT_MENU, [this](wxCommandEvent&) { ShowFullScreen(!IsFullScreen()); }, kIdFullScreen);
        Bind(wxEVT_MENU, [this](wxCommandEvent&) { Iconize(true); }, kIdMinimize);
        Bind(wxEVT_MENU, [this](wxCommandEvent& e) { edit(e.GetId()); }, wxID_UNDO, wxID_SELECTALL);
    }
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent& e) {
        if (!app_.on_close_asked(window_, e.CanVeto())) {
            e.Veto();
            return;
        }
        app_.on_window_closed(window_);
    });
}

void ShellFrame::edit(int id) {
    Webview* view = window_.webview();
    if (view == nullptr)
        return;
    wxWebView* wv = view->native();
    switch (id) {
        case wxID_UNDO:
            wv->Undo();
            break;
        case wxID_REDO:
            wv->Redo();
            break;
        case wxID_CUT:
            wv->Cut();
            break;
        case wxID_COPY:
            wv->Copy();
            break;
        case wxID_PASTE:
            wv->Paste();
            break;
        case wxID_SELECTALL:
            wv->SelectAll();
            break;
        default:
            break;
    }
}

App::App(AppConfig config, SetupHook hook, std::vector<Extension> extensions, InstanceClaim instance)
    : config_(std::move(config)),
      hook_(hook),
      extensions_(std::move(extensions)),
      bus_(config_.retained_events),
      instance_(std::move(instance)) {
    page_scripts_ = core_api_script();
    add_event_commands(router_, bus_, [this](const Delivery& d) {
        send_script(d.window, d.script);
        tell_page_watcher(PageEvent::Kind::Delivered, d.window);
    });
    add_app_commands(router_, {config_.product_name, config_.version, config_.identifier});
    add_path_commands(router_);
    add_resource_commands(router_);
    add_window_commands(router_, *this);
    // No tray, menu or image commands: the shell offers no such groups to the pages.
    for (const auto& ext : extensions_) {
        page_scripts_ += ext.init_script;
        if (ext.install)
            ext.install(router_);
    }
    instance_.on_activated([this](const std::string& token) { return on_activated(token); });
}

App::~App() = default;

Webview* App::get_webview(std::string_view label) const {
    Window* w = get_window(label);
    return w != nullptr ? w->webview() : nullptr;
}

Window* App::get_window(std::string_view label) const {
    for (const auto& w : windows_) {
        if (w->label() == label && w->frame() != nullptr)
            return w.get();
    }
    return nullptr;
}

void App::on_ready() {
    const Outcome status = run_setup_sequence(
        config_.windows, [this](const WindowConfig& c) { return create_window(c); },
        [this]() { return hook_ != nullptr ? hook_(*this) : Outcome::success(); });
    if (!status.ok()) {
        std::fprintf(stderr, "%s\n", status.error().c_str());
        std::fflush(stderr);
        std::_Exit(101);
    }
}

void App::on_page_message(Webview& view, const std::string& text) {
    if (const auto reply = answer_page_message(router_, view.label(), text))
        send_script(view.label(), *reply);
}

bool App::on_activated(const std::string& token) {
    for (const auto& w : windows_) {
        wxFrame* frame = w->frame();
        if (frame == nullptr || !w->config().visible)
            continue;
        if (frame->IsIconized())
            frame->Iconize(false);
        if (!frame->IsShown())
            frame->Show(true);
        auto* widget = static_cast<GtkWidget*>(frame->GetHandle());
        if (GtkWidget* question = open_question_over(frame)) {
            // The question stays above its window: without a window manager nobody else
            // would keep it there.
            if (GdkWindow* below = gtk_widget_get_window(widget))
                gdk_window_raise(below);
            return present_and_watch(question, token, this);
        }
        const bool front = present_and_watch(widget, token, this);
        focus_page(*w);
        return front;
    }
    return false;
}

void App::focus_page(Window& window) {
    Webview* view = window.webview();
    if (view == nullptr || window.frame() == nullptr)
        return;
    // The view's own GTK widget: wxWebView's SetFocus would give the keyboard to the scrolled
    // window around it, which passes no key on to the page.
    auto* native = static_cast<GtkWidget*>(view->native()->GetNativeBackend());
    auto* frame = static_cast<GtkWidget*>(window.frame()->GetHandle());
    if (gtk_window_get_focus(GTK_WINDOW(frame)) != native)
        gtk_widget_grab_focus(native);
}

void App::on_window_focused(Window& window) {
    if (GtkWidget* question = open_question_over(window.frame())) {
        gtk_window_present_with_time(GTK_WINDOW(question), time_for_raise(question));
        return;
    }
    focus_page(window);
}

bool App::is_last_visible(const Window& window) const {
    for (const auto& w : windows_) {
        if (w.get() != &window && w->frame_ != nullptr && w->frame_->IsShown())
            return false;
    }
    return true;
}

bool App::operator_confirms_quit(Window* parent) {
    // Any answer but the quitting one (Escape, the dialog's close button) keeps the game.
    return ask(parent, quit_question(*config_.quit_question)) == Answer::Accept;
}

bool App::on_close_asked(Window& window, bool can_refuse) {
    if (!window.config().closable && can_refuse)
        return false;
    // A window the operator cannot see is not theirs to close: a request to close it (a
    // desktop tool, a stray script sending WM_DELETE_WINDOW) is refused, or the page in it
    // would stop with it.
    if (can_refuse && !window.frame_->IsShown())
        return false;
    // Only the close that would end the application can lose what it holds.
    if (!is_last_visible(window))
        return true;
    if (asking_)
        return false;  // the question is already up: that answer decides
    if (quit_step(config_.quit_question, bus_.retained(), can_refuse) == QuitStep::QuitNow)
        return true;
    asking_ = true;
    const bool quit = operator_confirms_quit(&window);
    asking_ = false;
    return quit;
}

void App::request_quit() {
    if (asking_)
        return;
    if (quit_step(config_.quit_question, bus_.retained(), true) == QuitStep::Ask) {
        Window* parent = nullptr;
        for (const auto& w : windows_) {
            if (w->frame_ != nullptr && w->frame_->IsShown()) {
                parent = w.get();
                break;
            }
        }
        asking_ = true;
        const bool confirmed = operator_confirms_quit(parent);
        asking_ = false;
        if (!confirmed)
            return;
    }
    quit();
}

void App::on_window_closed(Window& window) {
    feed(window, window_event::Closed{});
    if (window.holds_scheme_) {
        // The view that carries the scheme must outlive every other view: hide, keep it.
        window.frame_->Hide();
    } else {
        window.frame_->Destroy();
        window.frame_ = nullptr;
        window.webview_.reset();
    }
    // A hidden window does not keep the application alive: it would hold its resources (the
    // loopback port among them) in a process nobody can see.
    for (const auto& w : windows_) {
        if (w->frame_ != nullptr && w->frame_->IsShown())
            return;
    }
    quit();
}

void App::quit() { wxTheApp->ExitMainLoop(); }

void App::run() {
    wxTheApp->CallAfter([this] { on_ready(); });
    wxTheApp->OnRun();
    // Worker threads are not stopped or joined; the process ends around them.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
}

Builder& Builder::setup(SetupHook hook) {
    hook_ = hook;
    return *this;
}

Builder& Builder::register_extension(Extension ext) {
    extensions_.push_back(std::move(ext));
    return *this;
}

Builder& Builder::instance(InstanceClaim claim) {
    instance_ = std::move(claim);
    return *this;
}

Builder::Built Builder::build(AppConfig config) {
    configure_web_engine_memory();  // before WebKit starts any process
    Built out;
    static char program[] = "pelmora";
    static char* argv[] = {program, nullptr};
    int argc = 1;
    set_desktop_identity(config.identifier);
    wxApp::SetInstance(new ShellWxApp);
    if (!wxEntryStart(argc, argv)) {
        out.error = "cannot start the window system (is DISPLAY set?)";
        return out;
    }
    if (!wxTheApp->CallOnInit()) {
        out.error = "the window system refused to initialise the application";
        return out;
    }
    configure_web_engine_network();  // before the first page loads
    pace_caret_blinking();
    wxTheApp->SetAppName(to_wx(config.product_name));
    wxTheApp->SetAppDisplayName(to_wx(config.product_name));
    dress_windows(config.identifier, window_icons());
    // The shell decides when to quit (no visible window left, or Quit).
    wxTheApp->SetExitOnFrameDelete(false);
    out.app = std::unique_ptr<App>(new App(std::move(config), hook_, std::move(extensions_), std::move(instance_)));
    return out;
}

Extension opener_extension() {
    Extension ext;
    ext.init_script = opener_api_script();
    ext.install = [](CommandRouter& router) { add_opener_commands(router, system_opener_actions()); };
    return ext;
}

}  // namespace pelmora::shell
