// The windows of the configuration: a frame, its one web view, WebKit's settings for it and
// the page menu it offers.
#include <wx/frame.h>
#include <wx/sizer.h>
#include <wx/statusbr.h>
#include <wx/webview.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <vector>

#include "app.hpp"
#include "assets.hpp"
#include "key_gate.hpp"
#include "keypad_keys.hpp"
#include "layout_refresh.hpp"
#include "page_api.hpp"
#include "scheme_handler.hpp"
#include "shell_frame.hpp"
#include "window_fit.hpp"

namespace pelmora::shell {

namespace {

// Once, when the window is first mapped: ask for the keyboard focus and give it, inside the
// window, to the web view (`view`), so that the page's focused element takes key presses.
gboolean focus_on_first_map(GtkWidget* widget, GdkEvent*, gpointer view) {
    g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(&focus_on_first_map), view);
    gtk_window_present_with_time(GTK_WINDOW(widget), GDK_CURRENT_TIME);
    if (view != nullptr)
        gtk_widget_grab_focus(static_cast<GtkWidget*>(view));
    return FALSE;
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
    // browser), and the shell adds none, so they stay off; the same holds for reloading and
    // moving in the history (no key does either). Private browsing, link previews and the
    // first-click setting have no counterpart here: the default (persistent) web context is
    // used, link previews are a macOS gesture and X11 has no first-click rule.
}

// The page menu keeps what edits text; everything that would move the page elsewhere (Back,
// Forward, Stop, Reload, opening a link, a frame or an image) or inspect it goes. With nothing
// left, no menu is shown.
bool edits_text(WebKitContextMenuAction action) {
    switch (action) {
        case WEBKIT_CONTEXT_MENU_ACTION_COPY:
        case WEBKIT_CONTEXT_MENU_ACTION_CUT:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
        case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
        case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
        case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
        case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
        case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
        case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
        case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
        case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
        case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
        case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
        case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
        case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD:
        case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_URL_TO_CLIPBOARD:
            return true;
        default:
            return false;
    }
}

gboolean trim_page_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
    std::vector<WebKitContextMenuItem*> drop;
    bool last_kept_is_separator = true;  // no separator at the top
    for (GList* l = webkit_context_menu_get_items(menu); l != nullptr; l = l->next) {
        auto* item = static_cast<WebKitContextMenuItem*>(l->data);
        if (webkit_context_menu_item_is_separator(item)) {
            if (last_kept_is_separator)
                drop.push_back(item);
            last_kept_is_separator = true;
            continue;
        }
        if (!edits_text(webkit_context_menu_item_get_stock_action(item))) {
            drop.push_back(item);
            continue;
        }
        last_kept_is_separator = false;
    }
    for (WebKitContextMenuItem* item : drop)
        webkit_context_menu_remove(menu, item);
    // No separator at the bottom either.
    if (GList* last = g_list_last(webkit_context_menu_get_items(menu))) {
        auto* item = static_cast<WebKitContextMenuItem*>(last->data);
        if (webkit_context_menu_item_is_separator(item))
            webkit_context_menu_remove(menu, item);
    }
    return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;  // TRUE: no menu
}

// Another program of the session destroyed a hidden window's native window (an X client may
// destroy any window: `xdotool windowclose` does). GTK would destroy the window, and its web
// view with it, whose page then runs no more: the window keeps itself instead and gets a new
// native window, from an idle callback, out of GTK's event dispatch; its page never stopped.
// A shown window is left to GTK: the operator sees what happens to it.
gboolean keep_hidden_window(GtkWidget* widget, GdkEvent*, gpointer) {
    if (gtk_widget_get_visible(widget))
        return FALSE;
    g_idle_add(
        +[](gpointer data) -> gboolean {
            auto* again = static_cast<GtkWidget*>(data);
            if (gtk_widget_get_realized(again))
                gtk_widget_unrealize(again);
            gtk_widget_realize(again);
            g_object_unref(again);
            return G_SOURCE_REMOVE;
        },
        g_object_ref(widget));
    return TRUE;  // handled: GTK does not destroy the window
}

}  // namespace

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

// On X11 a window's shadow is the window manager's or compositor's to draw: an undecorated
// window (no frame for it to hang on) casts none, so switching it off there is already done.
// A decorated window's shadow cannot be switched off from the application.
Outcome Window::set_shadow(bool enabled) {
    if (enabled || !config_.decorations)
        return Outcome::success();
    return Outcome::failure("a decorated window's shadow is drawn by the window manager on X11");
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
    g_signal_connect(view->GetNativeBackend(), "context-menu", G_CALLBACK(trim_page_menu), nullptr);
    keep_layout_fresh(static_cast<WebKitWebView*>(view->GetNativeBackend()));
    keep_keypad_digits(static_cast<GtkWidget*>(view->GetNativeBackend()));
    // Only with the shell's own dialogs for the page's messages: WebKit's, drawn inside the
    // view, take their keys through the view while the page waits for the answer, which the
    // gate would hold back behind the key that opened them.
    if (config_.page_dialogs)
        window->keys_ = std::make_unique<KeyGate>(static_cast<GtkWidget*>(view->GetNativeBackend()));

    if (c.status_bar)
        frame->SetStatusBar(new wxStatusBar(frame, wxID_ANY));
    // Inner size in logical points; the menu bar and the status line, if any, come around it.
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
    // Not offered, as not expressible through wxWidgets on X11: transparent windows (needs an
    // RGBA visual chosen before realisation), staying below other windows, showing on every
    // workspace (both window-manager hints wx does not expose) and protection from screen
    // capture (X11 has no such notion).

    Window& created = *window;
    windows_.push_back(std::move(window));
    // From here on the window's machine decides what the view loads: its page, now.
    attach_glue(created);
    feed(created, window_event::Open{});

    // A hidden window still gets its native window now (unmapped), as a created window has
    // on every platform: it can be found and addressed although it is never shown.
    gtk_widget_realize(static_cast<GtkWidget*>(frame->GetHandle()));
    g_signal_connect(frame->GetHandle(), "destroy-event", G_CALLBACK(keep_hidden_window), nullptr);
    if (c.visible && !c.maximized && !c.fullscreen)
        fit_to_work_area(frame);
    // Each time the window becomes the active one again (switched back to, a question over
    // it closed, brought forward by a second start), the keyboard goes to its page, or to
    // the question still open over it.
    g_signal_connect(frame->GetHandle(), "focus-in-event",
                     G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer app) -> gboolean {
                         auto* self = static_cast<App*>(app);
                         for (const auto& w : self->windows_) {
                             if (w->frame_ != nullptr && w->frame_->GetHandle() == widget) {
                                 self->on_window_focused(*w);
                                 break;
                             }
                         }
                         return FALSE;
                     }),
                     this);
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
            focus_page(created);
        }
    }
    return Outcome::success();
}

}  // namespace pelmora::shell
