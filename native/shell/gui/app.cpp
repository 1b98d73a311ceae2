#include "app.hpp"

#include <wx/app.h>
#include <wx/frame.h>
#include <wx/menu.h>
#include <wx/sizer.h>
#include <wx/webview.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "assets.hpp"
#include "page_api.hpp"
#include "page_recovery.hpp"
#include "scheme_handler.hpp"
#include "startup.hpp"
#include "web_engine_memory.hpp"
#include "window_commands.hpp"

namespace pelmora::shell {

namespace {

class ShellWxApp : public wxApp {
public:
    // The application takes no command-line options: the base class would parse them.
    bool OnInit() override { return true; }
};

enum MenuId { kIdFullScreen = wxID_HIGHEST + 1, kIdMinimize };

// Once, when the window is first mapped: ask for the keyboard focus and give it, inside the
// window, to the web view (`view`), so that the page's focused element takes key presses.
gboolean focus_on_first_map(GtkWidget* widget, GdkEvent*, gpointer view) {
    g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(&focus_on_first_map), view);
    gtk_window_present_with_time(GTK_WINDOW(widget), GDK_CURRENT_TIME);
    if (view != nullptr)
        gtk_widget_grab_focus(static_cast<GtkWidget*>(view));
    return FALSE;
}

wxString to_wx(std::string_view s) { return wxString::FromUTF8(s.data(), s.size()); }

std::int64_t monotonic_ms() { return g_get_monotonic_time() / 1000; }

const char* ending_text(int reason) {
    return reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit" : "crashed";
}

// Every window with decorations gets the default menu: the application's Quit and Close
// Window, the Edit items acting on the page, Full Screen and Minimize.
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

long frame_style(const WindowConfig& c) {
    long style = wxDEFAULT_FRAME_STYLE;
    if (!c.decorations) {
        // No title bar, frame or buttons: GTK marks the window undecorated.
        style = wxBORDER_NONE;
        if (c.resizable)
            style |= wxRESIZE_BORDER;
    } else {
        if (!c.resizable)
            style &= ~wxRESIZE_BORDER;
        if (!c.maximizable)
            style &= ~wxMAXIMIZE_BOX;
        if (!c.minimizable)
            style &= ~wxMINIMIZE_BOX;
        if (!c.closable)
            style &= ~wxCLOSE_BOX;
    }
    if (c.always_on_top)
        style |= wxSTAY_ON_TOP;
    return style;
}

// WebKit's own settings for one view, through its native object.
void apply_webkit_settings(wxWebView* view, const WindowConfig& c) {
    auto* native = static_cast<WebKitWebView*>(view->GetNativeBackend());
    if (native == nullptr)
        return;
    WebKitSettings* settings = webkit_web_view_get_settings(native);
    webkit_settings_set_enable_javascript(settings, c.javascript ? TRUE : FALSE);
    if (c.devtools.has_value()) {
        webkit_settings_set_enable_developer_extras(settings, *c.devtools ? TRUE : FALSE);
    }
    if (!c.accelerated_canvas) {
        bool done = false;
        WebKitFeatureList* features = webkit_settings_get_all_features();
        for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
            WebKitFeature* feature = webkit_feature_list_get(features, i);
            if (g_strcmp0(webkit_feature_get_identifier(feature), "CanvasUsesAcceleratedDrawing") == 0) {
                webkit_settings_set_feature_enabled(settings, feature, FALSE);
                done = true;
            }
        }
        webkit_feature_list_unref(features);
        // Without the feature switch, the whole view leaves the GPU path.
        if (!done) {
            webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        }
    }
    // Zoom shortcuts: WebKitGTK binds none of its own (zooming is left to the embedding
    // browser), and the shell adds none, so they stay off. Private browsing, link previews
    // and the first-click setting have no counterpart here: the default (persistent) web
    // context is used, link previews are a macOS gesture and X11 has no first-click rule.
}

}  // namespace

// A configured window: the shell's frame holding one web view.
class ShellFrame : public wxFrame {
public:
    ShellFrame(App& app, Window& window, const WindowConfig& c)
        : wxFrame(nullptr, wxID_ANY, to_wx(c.title), wxDefaultPosition, wxDefaultSize, frame_style(c)),
          app_(app),
          window_(window) {
        if (c.decorations) {
            SetMenuBar(default_menu_bar());
            Bind(
                wxEVT_MENU, [this](wxCommandEvent&) { app_.quit(); }, wxID_EXIT);
            Bind(
                wxEVT_MENU, [this](wxCommandEvent&) { Close(); }, wxID_CLOSE);
            Bind(
                wxEVT_MENU, [this](wxCommandEvent&) { ShowFullScreen(!IsFullScreen()); }, kIdFullScreen);
            Bind(
                wxEVT_MENU, [this](wxCommandEvent&) { Iconize(true); }, kIdMinimize);
            Bind(
                wxEVT_MENU, [this](wxCommandEvent& e) { edit(e.GetId()); }, wxID_UNDO, wxID_SELECTALL);
        }
        Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent& e) {
            if (!window_.config().closable && e.CanVeto()) {
                e.Veto();
                return;
            }
            app_.on_window_closed(window_);
        });
    }

private:
    void edit(int id) {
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

    App& app_;
    Window& window_;
};

// What a window needs to bring its page back after the web process ended.
struct Window::Recovery {
    ReloadPacing pacing;
    // The hand-over script of the current recovery load, in the view's user content manager
    // from the reload until that load has finished.
    WebKitUserScript* hand_over = nullptr;
    WebKitUserContentManager* content = nullptr;
    bool reload_next = false;  // the next load to start is the recovery reload

    void drop_hand_over() {
        if (hand_over == nullptr)
            return;
        webkit_user_content_manager_remove_script(content, hand_over);
        webkit_user_script_unref(hand_over);
        hand_over = nullptr;
    }
    ~Recovery() {
        if (hand_over != nullptr)
            webkit_user_script_unref(hand_over);
    }
};

Window::Window(WindowConfig config) : config_(std::move(config)), recovery_(std::make_unique<Recovery>()) {}

Window::~Window() = default;

// On X11 a window's shadow is the window manager's or compositor's to draw: an undecorated
// window (no frame for it to hang on) casts none, so switching it off there is already done.
// A decorated window's shadow cannot be switched off from the application.
Outcome Window::set_shadow(bool enabled) {
    if (enabled || !config_.decorations)
        return Outcome::success();
    return Outcome::failure("a decorated window's shadow is drawn by the window manager on X11");
}

App::App(AppConfig config, SetupHook hook, std::vector<Extension> extensions)
    : config_(std::move(config)), hook_(hook), extensions_(std::move(extensions)), bus_(config_.retained_events) {
    page_scripts_ = core_api_script();
    add_event_commands(router_, bus_, [this](const Delivery& d) {
        run_script(d.window, d.script);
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

void App::run_script(std::string_view label, const std::string& script) const {
    if (Webview* view = get_webview(label))
        view->native()->RunScriptAsync(wxString::FromUTF8(script));
}

Outcome App::create_window(const WindowConfig& c) {
    if (get_window(c.label) != nullptr)
        return Outcome::failure("duplicate window label " + c.label);
    auto window = std::unique_ptr<Window>(new Window(c));
    auto* frame = new ShellFrame(*this, *window, c);
    window->frame_ = frame;

    wxWebView* view = wxWebView::New(wxWebViewBackendDefault);
    if (view == nullptr || !view->Create(frame, wxID_ANY, wxWebViewDefaultURLStr)) {
        frame->Destroy();
        return Outcome::failure("cannot create the web view of window " + c.label);
    }
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(view, 1, wxEXPAND);
    frame->SetSizer(sizer);

    // One registration for the whole process: WebKitGTK keeps the scheme on its shared
    // context, bound to the first view, and complains about a second one.
    if (!scheme_registered_) {
        view->RegisterHandler(make_asset_scheme_handler(AssetTable(config_.assets)));
        scheme_registered_ = true;
        window->holds_scheme_ = true;
    }
    apply_webkit_settings(view, c);
    if (config_.inject_global_api) {
        view->AddScriptMessageHandler(to_wx(kMessageHandlerName));
        view->AddUserScript(wxString::FromUTF8(page_scripts_), wxWEBVIEW_INJECT_AT_DOCUMENT_START);
    }
    window->webview_ = std::unique_ptr<Webview>(new Webview(c.label, window.get(), view));
    Webview* webview = window->webview_.get();

    view->Bind(wxEVT_WEBVIEW_SCRIPT_MESSAGE_RECEIVED, [this, webview](wxWebViewEvent& e) {
        on_page_message(*webview, std::string(e.GetString().utf8_str()));
    });
    // The views show the embedded pages only; anything else (a dropped file, a plain link)
    // would replace the page, so it is refused. Links meant for the browser go through the
    // opener.
    view->Bind(wxEVT_WEBVIEW_NAVIGATING, [this, label = c.label](wxWebViewEvent& e) {
        const std::string url(e.GetURL().utf8_str());
        if (url != "about:blank" && !asset_key_for_url(url)) {
            e.Veto();
            return;
        }
        bus_.forget_window(label);  // a new document registers its listeners again
    });

    // A web process that ends (a crash, the out-of-memory killer) leaves the view empty: the
    // page is loaded again and goes on from the state the shell has kept.
    auto* native = static_cast<WebKitWebView*>(view->GetNativeBackend());
    window->recovery_->content = webkit_web_view_get_user_content_manager(native);
    g_signal_connect(native, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason reason, gpointer app) {
                         static_cast<App*>(app)->on_web_process_ended(v, reason);
                     }),
                     this);
    g_signal_connect(native, "load-changed",
                     G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent load_event, gpointer app) {
                         static_cast<App*>(app)->on_page_load_changed(v, load_event);
                     }),
                     this);

    // Inner size in logical points; the menu bar, if any, comes on top of it.
    frame->SetClientSize(frame->FromDIP(wxSize(static_cast<int>(c.width), static_cast<int>(c.height))));
    const wxSize no_limit = wxDefaultSize;
    const wxSize min_size(c.min_width ? static_cast<int>(*c.min_width) : -1,
                          c.min_height ? static_cast<int>(*c.min_height) : -1);
    const wxSize max_size(c.max_width ? static_cast<int>(*c.max_width) : -1,
                          c.max_height ? static_cast<int>(*c.max_height) : -1);
    if (min_size != no_limit || max_size != no_limit) {
        frame->SetMinClientSize(frame->FromDIP(min_size));
        frame->SetMaxClientSize(frame->FromDIP(max_size));
    }
    if (c.center)
        frame->Centre();
    // Not expressible through wxWidgets on X11, and all off in our configuration: transparent
    // windows (needs an RGBA visual chosen before realisation), staying below other windows,
    // showing on every workspace (both window-manager hints wx does not expose) and
    // protection from screen capture (X11 has no such notion).
    view->LoadURL(to_wx(page_url(c.page)));

    windows_.push_back(std::move(window));
    // A hidden window still gets its native window now (unmapped), as a created window has
    // on every platform: it can be found and addressed although it is never shown.
    gtk_widget_realize(static_cast<GtkWidget*>(frame->GetHandle()));
    if (c.visible) {
        if (c.focus && c.focusable) {
            // The keyboard focus can only be given to a mapped window, and the mapping comes
            // later. A window manager would activate the new window itself; without one (a kiosk
            // or headless session) nobody would, so the window asks for the focus once mapped.
            // The web view itself is made the window's focus widget then as well: until it is,
            // key presses stop at the frame although the page has focused its field.
            g_signal_connect(frame->GetHandle(), "map-event", G_CALLBACK(focus_on_first_map), view->GetNativeBackend());
        }
        if (c.maximized)
            frame->Maximize(true);
        frame->Show(true);
        if (c.fullscreen)
            frame->ShowFullScreen(true);
        if (c.focus && c.focusable) {
            frame->Raise();
            view->SetFocus();
        }
    }
    return Outcome::success();
}

void App::on_ready() {
    const Outcome status = run_setup_sequence(
        config_.windows, [this](const WindowConfig& c) { return create_window(c); },
        [this]() {
            setup_done_ = true;
            return hook_ != nullptr ? hook_(*this) : Outcome::success();
        });
    if (!status.ok()) {
        std::fprintf(stderr, "%s\n", status.error().c_str());
        std::fflush(stderr);
        std::_Exit(101);
    }
}

void App::on_page_message(Webview& view, const std::string& text) {
    if (const auto reply = answer_page_message(router_, view.label(), text))
        run_script(view.label(), *reply);
}

Window* App::window_of_native(const void* native_view) const {
    for (const auto& w : windows_) {
        if (w->frame_ != nullptr && w->webview_ && w->webview_->native()->GetNativeBackend() == native_view) {
            return w.get();
        }
    }
    return nullptr;
}

void App::on_web_process_ended(void* native_view, int reason) {
    Window* window = window_of_native(native_view);
    // Ended on the application's own request: nothing to bring back.
    if (window == nullptr || reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API)
        return;
    // Its listeners went with the process; it registers them again once loaded.
    bus_.forget_window(window->label());
    const std::int64_t now = monotonic_ms();
    const std::int64_t delay_ms = window->recovery_->pacing.on_ended(now);
    if (delay_ms == 0) {
        std::fprintf(stderr, "Web process of window %s %s: loading its page again\n", window->label().c_str(),
                     ending_text(reason));
    } else {
        std::fprintf(stderr, "Web process of window %s %s again: loading its page again in %lld ms\n",
                     window->label().c_str(), ending_text(reason), static_cast<long long>(delay_ms));
    }
    std::fflush(stderr);
    recoveries_.ended(window->label(), window->config().recovery_rank, now + delay_ms);
    tell_page_watcher(PageEvent::Kind::Reloading, window->label());
    // Not from inside the signal handler: WebKit is still taking the old process down.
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
            if (auto label = self->recoveries_.take(monotonic_ms())) {
                self->reload_page(*label);
            }
            self->schedule_recoveries();
            return G_SOURCE_REMOVE;
        },
        this);
}

void App::reload_page(const std::string& label) {
    Window* window = get_window(label);
    if (window == nullptr || window->webview() == nullptr) {
        recoveries_.drop(label);  // closed meanwhile
        return;
    }
    Window::Recovery& recovery = *window->recovery_;
    recovery.drop_hand_over();
    if (config_.inject_global_api) {
        // The state as it stands now, for this one load; what is emitted until the page listens
        // reaches it when it registers its listeners (EventBus::listen).
        const std::string source = restored_state_script(bus_.hand_over(label));
        recovery.hand_over = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(recovery.content, recovery.hand_over);
    }
    recovery.reload_next = true;
    recovery.pacing.reloaded(monotonic_ms());
    // The configured page, not a reload of whatever the view last held: the process may have
    // ended before the page itself had been committed.
    window->webview()->native()->LoadURL(to_wx(page_url(window->config().page)));
}

void App::on_page_load_changed(void* native_view, int load_event) {
    Window* window = window_of_native(native_view);
    if (window == nullptr)
        return;
    Window::Recovery& recovery = *window->recovery_;
    if (load_event == WEBKIT_LOAD_STARTED) {
        if (recovery.reload_next) {
            recovery.reload_next = false;
            return;
        }
        // A load that is not a recovery: it starts from nothing, as at start-up.
        recovery.drop_hand_over();
        bus_.end_hand_over(window->label());
    } else if (load_event == WEBKIT_LOAD_FINISHED) {
        // The recovered document has taken its hand-over; no later load may get it again.
        recovery.drop_hand_over();
        // The next page waiting to come back may go now.
        recoveries_.finished(window->label());
        schedule_recoveries();
        tell_page_watcher(PageEvent::Kind::Loaded, window->label());
    }
}

void App::on_window_closed(Window& window) {
    bus_.forget_window(window.label());
    bus_.end_hand_over(window.label());
    window.recovery_->drop_hand_over();
    recoveries_.drop(window.label());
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

Builder& Builder::extension(Extension ext) {
    extensions_.push_back(std::move(ext));
    return *this;
}

Builder::Built Builder::build(AppConfig config) {
    configure_web_engine_memory();  // before WebKit starts any process
    Built out;
    static char program[] = "pelmora";
    static char* argv[] = {program, nullptr};
    int argc = 1;
    wxApp::SetInstance(new ShellWxApp);
    if (!wxEntryStart(argc, argv)) {
        out.error = "cannot start the window system (is DISPLAY set?)";
        return out;
    }
    if (!wxTheApp->CallOnInit()) {
        out.error = "the window system refused to initialise the application";
        return out;
    }
    wxTheApp->SetAppName(to_wx(config.product_name));
    wxTheApp->SetAppDisplayName(to_wx(config.product_name));
    // The shell decides when to quit (no visible window left, or Quit).
    wxTheApp->SetExitOnFrameDelete(false);
    out.app = std::unique_ptr<App>(new App(std::move(config), hook_, std::move(extensions_)));
    return out;
}

Extension opener_extension() {
    Extension ext;
    ext.name = "opener";
    ext.init_script = opener_api_script();
    ext.install = [](CommandRouter& router) { add_opener_commands(router, system_opener_actions()); };
    return ext;
}

}  // namespace pelmora::shell
