/*
 * Registers the window, monitor and web view commands that pages can invoke, and answers them as
 * JSON. A command about one window finds it when it runs, by label, and fails if the window or the
 * part it needs is absent; monitor and cursor commands need no window. Handlers that look windows
 * up hold App by reference, so App must outlive the router. Two commands change something, the
 * maximize and developer tools toggles; the rest read state.
 */
#include "window_commands.hpp"

#include <wx/display.h>
#include <wx/frame.h>
#include <wx/settings.h>
#include <wx/utils.h>
#include <wx/webview.h>

#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app.hpp"

namespace pelmora::shell {

namespace {

using json = nlohmann::ordered_json;

json point(const wxPoint& p) { return {{"x", p.x}, {"y", p.y}}; }
json size(const wxSize& s) { return {{"width", s.GetWidth()}, {"height", s.GetHeight()}}; }

// The geometry is the whole monitor, including any area that desktop panels occupy. Position and
// size are in the same coordinates as the window queries, and scaleFactor is reported beside them,
// not multiplied in.
json monitor(const wxDisplay& d) {
    const wxRect r = d.GetGeometry();
    return {{"name", std::string(d.GetName().utf8_str())},
            {"position", point(r.GetPosition())},
            {"size", size(r.GetSize())},
            {"scaleFactor", d.GetScaleFactor()}};
}

// The window a query is about: args.label when given, else the invoking window.
Window* target_window(App& app, const Invocation& inv) {
    // A label that is present but not a string is ignored and the invoking window is used. A
    // string is taken as it is: when it names no window there is no second try with the invoking
    // one, and callers have to handle a null result.
    std::string label = inv.window;
    if (inv.args.is_object()) {
        const auto it = inv.args.find("label");
        if (it != inv.args.end() && it->is_string())
            label = it->get<std::string>();
    }
    return app.get_window(label);
}

using WindowQuery = std::function<json(Window&, wxFrame&)>;

// Wraps a query with the lookup and checks it would otherwise repeat, so the query itself can rely
// on a live window and frame. The query is copied into the handler; its result is sent as a
// success even when it is JSON null.
void add_query(CommandRouter& router, App& app, const char* name, WindowQuery query) {
    router.add(name, [&app, query](const Invocation& inv) {
        Window* w = target_window(app, inv);
        if (w == nullptr || w->frame() == nullptr)
            return Reply::failure("window not found");
        return Reply::success(query(*w, *w->frame()));
    });
}

}  // namespace

void add_window_commands(CommandRouter& router, App& app) {
    router.add("window:get_all_windows", [&app](const Invocation&) {
        json labels = json::array();
        for (const auto& w : app.windows()) {
            // The same condition add_query tests, so a listed label can be used in a window query
            // as long as its frame exists.
            if (w->frame() != nullptr)
                labels.push_back(w->label());
        }
        return Reply::success(labels);
    });
    add_query(router, app, "window:title",
              [](Window&, wxFrame& f) { return json(std::string(f.GetTitle().utf8_str())); });
    // The appearance is that of the whole application; the window only has to exist.
    add_query(router, app, "window:theme",
              [](Window&, wxFrame&) { return json(wxSystemSettings::GetAppearance().IsDark() ? "dark" : "light"); });
    add_query(router, app, "window:scale_factor", [](Window&, wxFrame& f) { return json(f.GetDPIScaleFactor()); });
    // The inner position is the client area's top left corner converted to screen coordinates,
    // while the outer one is the frame's own corner. The two differ by whatever decorations and
    // bars lie above and to the left of the client area.
    add_query(router, app, "window:inner_position",
              [](Window&, wxFrame& f) { return point(f.ClientToScreen(wxPoint(0, 0))); });
    add_query(router, app, "window:outer_position", [](Window&, wxFrame& f) { return point(f.GetPosition()); });
    add_query(router, app, "window:inner_size", [](Window&, wxFrame& f) { return size(f.GetClientSize()); });
    add_query(router, app, "window:outer_size", [](Window&, wxFrame& f) { return size(f.GetSize()); });
    add_query(router, app, "window:current_monitor", [](Window&, wxFrame& f) {
        const int index = wxDisplay::GetFromWindow(&f);
        // wxNOT_FOUND is negative, so it must be caught before the cast, which would turn it into
        // a huge index. A window on no monitor is answered with null, not with a failure.
        return index == wxNOT_FOUND ? json(nullptr) : monitor(wxDisplay(static_cast<unsigned>(index)));
    });
    router.add("window:primary_monitor", [](const Invocation&) {
        for (unsigned i = 0; i < wxDisplay::GetCount(); ++i) {
            wxDisplay d(i);
            if (d.IsPrimary())
                return Reply::success(monitor(d));
        }
        // Reached when there is no monitor or none is marked primary; the page gets null.
        return Reply::success(nullptr);
    });
    router.add("window:available_monitors", [](const Invocation&) {
        json all = json::array();
        for (unsigned i = 0; i < wxDisplay::GetCount(); ++i)
            all.push_back(monitor(wxDisplay(i)));
        return Reply::success(all);
    });
    router.add("window:monitor_from_point", [](const Invocation& inv) {
        // find returns end() on JSON that is not an object, so arguments of another shape end in
        // the failure below.
        const auto x = inv.args.find("x");
        const auto y = inv.args.find("y");
        if (x == inv.args.end() || y == inv.args.end() || !x->is_number() || !y->is_number()) {
            return Reply::failure("monitor_from_point needs numbers x and y");
        }
        // Fractions are cut off toward zero: x = 10.9 asks about pixel 10. A point outside every
        // monitor gives null.
        const int index = wxDisplay::GetFromPoint(wxPoint(x->get<int>(), y->get<int>()));
        return Reply::success(index == wxNOT_FOUND ? json(nullptr) : monitor(wxDisplay(static_cast<unsigned>(index))));
    });
    router.add("window:cursor_position", [](const Invocation&) { return Reply::success(point(wxGetMousePosition())); });
    add_query(router, app, "window:is_maximized", [](Window&, wxFrame& f) { return json(f.IsMaximized()); });
    add_query(router, app, "window:is_minimized", [](Window&, wxFrame& f) { return json(f.IsIconized()); });
    add_query(router, app, "window:is_fullscreen", [](Window&, wxFrame& f) { return json(f.IsFullScreen()); });
    add_query(router, app, "window:is_focused", [](Window&, wxFrame& f) { return json(f.IsActive()); });
    // These five flags come from the window's configuration, not from the frame, so a change made
    // to the frame alone does not show in them.
    add_query(router, app, "window:is_decorated", [](Window& w, wxFrame&) { return json(w.config().decorations); });
    add_query(router, app, "window:is_resizable", [](Window& w, wxFrame&) { return json(w.config().resizable); });
    add_query(router, app, "window:is_maximizable", [](Window& w, wxFrame&) { return json(w.config().maximizable); });
    add_query(router, app, "window:is_minimizable", [](Window& w, wxFrame&) { return json(w.config().minimizable); });
    add_query(router, app, "window:is_closable", [](Window& w, wxFrame&) { return json(w.config().closable); });
    add_query(router, app, "window:is_visible", [](Window&, wxFrame& f) { return json(f.IsShown()); });
    add_query(router, app, "window:is_enabled", [](Window&, wxFrame& f) { return json(f.IsEnabled()); });
    add_query(router, app, "window:is_always_on_top",
              [](Window&, wxFrame& f) { return json((f.GetWindowStyleFlag() & wxSTAY_ON_TOP) != 0); });
    // The two platform identifiers: the X11 window id (null until the window is realised)
    // and the name of its X display.
    add_query(router, app, "window:native_window_id", [](Window&, wxFrame& f) {
        GdkWindow* gdk = gtk_widget_get_window(static_cast<GtkWidget*>(f.GetHandle()));
        // Besides an unrealised window, this catches a GDK window of another backend, such as
        // Wayland, which has no X11 id; the id must not be asked for before this test.
        if (gdk == nullptr || !GDK_IS_X11_WINDOW(gdk))
            return json(nullptr);
        return json(static_cast<std::uint64_t>(gdk_x11_window_get_xid(gdk)));
    });
    add_query(router, app, "window:native_display_id", [](Window&, wxFrame& f) {
        GdkDisplay* display = gtk_widget_get_display(static_cast<GtkWidget*>(f.GetHandle()));
        return display != nullptr ? json(std::string(gdk_display_get_name(display))) : json(nullptr);
    });
    // Needs both flags: with maximizable true and resizable false nothing happens. The reply is
    // null either way, so a page has to query is_maximized to learn the outcome.
    add_query(router, app, "window:internal_toggle_maximize", [](Window& w, wxFrame& f) {
        if (w.config().maximizable && w.config().resizable)
            f.Maximize(!f.IsMaximized());
        return json(nullptr);
    });

    router.add("webview:get_all_webviews", [&app](const Invocation&) {
        json all = json::array();
        for (const auto& w : app.windows()) {
            if (w->webview() != nullptr && w->frame() != nullptr) {
                // A window has one web view, known by the window's label, so both fields carry the
                // same value.
                all.push_back({{"label", w->label()}, {"windowLabel", w->label()}});
            }
        }
        return Reply::success(all);
    });
    // The web view commands do not use add_query because they depend on the web view, not the
    // frame, and report its absence with their own message. The position is relative to the parent
    // window, not the screen.
    router.add("webview:position", [&app](const Invocation& inv) {
        Window* w = target_window(app, inv);
        if (w == nullptr || w->webview() == nullptr)
            return Reply::failure("web view not found");
        return Reply::success(point(w->webview()->native()->GetPosition()));
    });
    router.add("webview:size", [&app](const Invocation& inv) {
        Window* w = target_window(app, inv);
        if (w == nullptr || w->webview() == nullptr)
            return Reply::failure("web view not found");
        return Reply::success(size(w->webview()->native()->GetSize()));
    });
    router.add("webview:internal_toggle_devtools", [&app](const Invocation& inv) {
        Window* w = target_window(app, inv);
        if (w == nullptr || w->webview() == nullptr)
            return Reply::failure("web view not found");
        auto* native = static_cast<WebKitWebView*>(w->webview()->native()->GetNativeBackend());
        // WebKit offers the inspector only with developer extras enabled, so the page is told why
        // nothing would open.
        if (!webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(native))) {
            return Reply::failure("developer tools are not enabled for this web view");
        }
        WebKitWebInspector* inspector = webkit_web_view_get_inspector(native);
        // An inspector in a window of its own is not attached but still has a web view, so both
        // are tested. Testing attachment alone would make the toggle show a detached inspector
        // again instead of closing it.
        if (webkit_web_inspector_is_attached(inspector) || webkit_web_inspector_get_web_view(inspector)) {
            webkit_web_inspector_close(inspector);
        } else {
            webkit_web_inspector_show(inspector);
        }
        return Reply::success();
    });
}

}  // namespace pelmora::shell
