#include "single_instance.hpp"

#include <gio/gio.h>

#include <cstring>
#include <utility>

#include "activation.hpp"

namespace pelmora::shell {

namespace {

// The holder's action whose boolean state says whether its window has come to the front since
// the latest request; a second start reads it (org.gtk.Actions.Describe) once its request is
// answered, for a moment.
constexpr const char* kFrontAction = "window-in-front";

// A GApplication that keeps the activation token of the request it is handling: GLib hands a
// request's platform data to before_emit only, not to the activate signal's handlers.
struct TokenApp {
    GApplication parent;
    gchar* token;
};

struct TokenAppClass {
    GApplicationClass parent_class;
};

GType token_app_get_type();
gpointer token_app_parent_class = nullptr;

void token_app_before_emit(GApplication* app, GVariant* platform_data) {
    auto* self = reinterpret_cast<TokenApp*>(app);
    g_clear_pointer(&self->token, g_free);
    const gchar* activation_token = nullptr;
    const gchar* startup_id = nullptr;
    g_variant_lookup(platform_data, kActivationTokenKey, "&s", &activation_token);
    g_variant_lookup(platform_data, kDesktopStartupIdKey, "&s", &startup_id);
    const std::string token = token_from_platform_data(activation_token, startup_id);
    if (!token.empty())
        self->token = g_strdup(token.c_str());
    G_APPLICATION_CLASS(token_app_parent_class)->before_emit(app, platform_data);
}

void token_app_after_emit(GApplication* app, GVariant* platform_data) {
    g_clear_pointer(&reinterpret_cast<TokenApp*>(app)->token, g_free);
    G_APPLICATION_CLASS(token_app_parent_class)->after_emit(app, platform_data);
}

void token_app_finalize(GObject* object) {
    g_clear_pointer(&reinterpret_cast<TokenApp*>(object)->token, g_free);
    G_OBJECT_CLASS(token_app_parent_class)->finalize(object);
}

void token_app_class_init(gpointer klass, gpointer) {
    token_app_parent_class = g_type_class_peek_parent(klass);
    G_OBJECT_CLASS(klass)->finalize = token_app_finalize;
    G_APPLICATION_CLASS(klass)->before_emit = token_app_before_emit;
    G_APPLICATION_CLASS(klass)->after_emit = token_app_after_emit;
}

GType token_app_get_type() {
    static GType type = 0;
    if (type == 0) {
        type = g_type_register_static_simple(G_TYPE_APPLICATION, "PelmoraInstanceApplication", sizeof(TokenAppClass),
                                             token_app_class_init, sizeof(TokenApp), nullptr, GTypeFlags(0));
    }
    return type;
}

bool is_dbus_error(const GError* error, const char* name) {
    if (error == nullptr || !g_dbus_error_is_remote_error(error))
        return false;
    gchar* remote = g_dbus_error_get_remote_error(error);
    const bool same = remote != nullptr && std::strcmp(remote, name) == 0;
    g_free(remote);
    return same;
}

enum class Holder {
    None,      // nobody holds the name
    Answered,  // the holder took the request: its window asks for attention
    InFront,   // the holder took the request and its window came to the front
    Silent,    // the holder did not take it in time (or cannot take it)
    Gone,      // the holder ended between the look and the request
};

// Whether the holder says that its window has come to the front since the request it has
// answered; false when it does not say (no such action).
bool window_in_front(GDBusConnection* bus, const std::string& holder, const std::string& path, int timeout_ms) {
    GVariant* reply = g_dbus_connection_call_sync(bus, holder.c_str(), path.c_str(), "org.gtk.Actions", "Describe",
                                                  g_variant_new("(s)", kFrontAction), G_VARIANT_TYPE("((bgav))"),
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms, nullptr, nullptr);
    if (reply == nullptr)
        return false;
    gboolean enabled = FALSE;
    const gchar* parameter_type = nullptr;
    GVariantIter* state = nullptr;
    g_variant_get(reply, "((b&gav))", &enabled, &parameter_type, &state);
    bool front = false;
    GVariant* value = nullptr;
    if (g_variant_iter_next(state, "v", &value)) {
        front = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
        g_variant_unref(value);
    }
    g_variant_iter_free(state);
    g_variant_unref(reply);
    return front;
}

// Asks whoever holds `name` to come to the front, each call bounded by `timeout_ms`. The
// request goes to the holder's unique name, so that it reaches no later holder by accident.
Holder ask_holder(GDBusConnection* bus, const std::string& name, const std::string& token, int timeout_ms) {
    GError* error = nullptr;
    GVariant* owner_reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
        g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &error);
    if (owner_reply == nullptr) {
        // NameHasNoOwner, or the bus itself in trouble: registering tells which.
        g_clear_error(&error);
        return Holder::None;
    }
    const gchar* owner = nullptr;
    g_variant_get(owner_reply, "(&s)", &owner);
    const std::string holder = owner != nullptr ? owner : "";
    g_variant_unref(owner_reply);

    GVariantBuilder platform_data;
    g_variant_builder_init(&platform_data, G_VARIANT_TYPE("a{sv}"));
    if (!token.empty()) {
        // Both keys, as GLib applications pass them: Wayland's and X11's receivers each read one.
        g_variant_builder_add(&platform_data, "{sv}", kActivationTokenKey, g_variant_new_string(token.c_str()));
        g_variant_builder_add(&platform_data, "{sv}", kDesktopStartupIdKey, g_variant_new_string(token.c_str()));
    }
    const std::string path = application_object_path(name);
    GVariant* reply = g_dbus_connection_call_sync(bus, holder.c_str(), path.c_str(), "org.freedesktop.Application",
                                                  "Activate", g_variant_new("(a{sv})", &platform_data), nullptr,
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms, nullptr, &error);
    if (reply != nullptr) {
        g_variant_unref(reply);
        // The request must have left before this process ends (it has: the answer came).
        // The window system brings the window forward in its own time, if at all.
        const gint64 until = g_get_monotonic_time() + gint64{InstanceClaim::kFrontWaitMs} * 1000;
        while (!window_in_front(bus, holder, path, timeout_ms)) {
            if (g_get_monotonic_time() >= until)
                return Holder::Answered;
            g_usleep(50 * 1000);
        }
        return Holder::InFront;
    }
    const bool gone = is_dbus_error(error, "org.freedesktop.DBus.Error.ServiceUnknown") ||
                      is_dbus_error(error, "org.freedesktop.DBus.Error.NameHasNoOwner");
    g_clear_error(&error);
    return gone ? Holder::Gone : Holder::Silent;
}

}  // namespace

InstanceClaim::InstanceClaim(InstanceClaim&& other) noexcept
    : app_(std::exchange(other.app_, nullptr)),
      state_(std::exchange(other.state_, State::Unclaimed)),
      brought_to_front_(std::exchange(other.brought_to_front_, false)),
      handler_(std::exchange(other.handler_, nullptr)),
      signal_(std::exchange(other.signal_, 0)) {}

InstanceClaim& InstanceClaim::operator=(InstanceClaim&& other) noexcept {
    if (this != &other) {
        InstanceClaim gone(std::move(*this));
        app_ = std::exchange(other.app_, nullptr);
        state_ = std::exchange(other.state_, State::Unclaimed);
        brought_to_front_ = std::exchange(other.brought_to_front_, false);
        handler_ = std::exchange(other.handler_, nullptr);
        signal_ = std::exchange(other.signal_, 0);
    }
    return *this;
}

InstanceClaim::~InstanceClaim() {
    if (app_ != nullptr) {
        if (signal_ != 0)
            g_signal_handler_disconnect(app_, signal_);
        g_object_unref(app_);
    }
    delete handler_;
}

InstanceClaim InstanceClaim::claim(const std::string& name, const std::string& activation_token,
                                   int answer_timeout_ms) {
    InstanceClaim out;
    if (!g_application_id_is_valid(name.c_str()))
        return out;
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        // Without a session bus there is no way to tell instances apart: start as usual.
        g_clear_error(&error);
        out.state_ = State::NoSessionBus;
        return out;
    }
    // The holder is asked first, within the time-out: GLib's own registration, finding the
    // name held, would wait on the holder with the bus's 25 s. A holder that ends meanwhile,
    // or a start that takes the name between the look and the registration, means one more
    // round.
    for (int round = 0; round < 3 && out.state_ == State::Unclaimed; ++round) {
        switch (ask_holder(bus, name, activation_token, answer_timeout_ms)) {
            case Holder::InFront:
                out.brought_to_front_ = true;
                out.state_ = State::AlreadyRunning;
                continue;
            case Holder::Answered:
                out.state_ = State::AlreadyRunning;
                continue;
            case Holder::Silent:
                out.state_ = State::NotAnswering;
                continue;
            case Holder::Gone:
                continue;
            case Holder::None:
                break;
        }
        auto* app = G_APPLICATION(g_object_new(token_app_get_type(), "application-id", name.c_str(), "flags",
                                               G_APPLICATION_DEFAULT_FLAGS, nullptr));
        GSimpleAction* front = g_simple_action_new_stateful(kFrontAction, nullptr, g_variant_new_boolean(FALSE));
        // Read only by other starts: activating it changes nothing.
        g_simple_action_set_enabled(front, FALSE);
        g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(front));
        g_object_unref(front);
        if (!g_application_register(app, nullptr, &error)) {
            const bool timed_out = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
            g_clear_error(&error);
            g_object_unref(app);
            // A holder that took the name meanwhile and does not answer; any other failure
            // leaves nothing to tell instances apart by: start as usual.
            out.state_ = timed_out ? State::NotAnswering : State::NoSessionBus;
            continue;
        }
        if (g_application_get_is_remote(app)) {
            g_object_unref(app);  // another start took the name meanwhile: ask it
            continue;
        }
        out.app_ = app;
        out.state_ = State::First;
    }
    if (out.state_ == State::Unclaimed)
        out.state_ = State::NotAnswering;  // the name kept changing hands: open nothing
    g_object_unref(bus);
    return out;
}

void InstanceClaim::on_activated(std::function<bool(const std::string&)> handler) {
    if (app_ == nullptr)
        return;
    if (signal_ != 0)
        g_signal_handler_disconnect(app_, signal_);
    delete handler_;
    handler_ = new std::function<bool(const std::string&)>(std::move(handler));
    signal_ = g_signal_connect(
        app_, "activate", G_CALLBACK(+[](GApplication* app, gpointer f) {
            const gchar* token = reinterpret_cast<TokenApp*>(app)->token;
            const bool front =
                (*static_cast<std::function<bool(const std::string&)>*>(f))(token != nullptr ? token : "");
            // Set before the request is answered (the answer follows this handler): the
            // asking start reads it from then on.
            GAction* action = g_action_map_lookup_action(G_ACTION_MAP(app), kFrontAction);
            if (action != nullptr)
                g_simple_action_set_state(G_SIMPLE_ACTION(action), g_variant_new_boolean(front ? TRUE : FALSE));
        }),
        handler_);
}

void InstanceClaim::came_to_front() {
    if (app_ == nullptr)
        return;
    GAction* action = g_action_map_lookup_action(G_ACTION_MAP(app_), kFrontAction);
    if (action != nullptr)
        g_simple_action_set_state(G_SIMPLE_ACTION(action), g_variant_new_boolean(TRUE));
}

}  // namespace pelmora::shell
