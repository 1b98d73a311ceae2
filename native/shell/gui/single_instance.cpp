#include "single_instance.hpp"

#include <gio/gio.h>

#include <utility>

namespace pelmora::shell {

InstanceClaim::InstanceClaim(InstanceClaim&& other) noexcept
    : app_(std::exchange(other.app_, nullptr)),
      state_(std::exchange(other.state_, State::Unclaimed)),
      handler_(std::exchange(other.handler_, nullptr)),
      signal_(std::exchange(other.signal_, 0)) {}

InstanceClaim& InstanceClaim::operator=(InstanceClaim&& other) noexcept {
    if (this != &other) {
        InstanceClaim gone(std::move(*this));
        app_ = std::exchange(other.app_, nullptr);
        state_ = std::exchange(other.state_, State::Unclaimed);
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

InstanceClaim InstanceClaim::claim(const std::string& name) {
    InstanceClaim out;
    if (!g_application_id_is_valid(name.c_str()))
        return out;
    GApplication* app = g_application_new(name.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    GError* error = nullptr;
    if (!g_application_register(app, nullptr, &error)) {
        // Without a session bus there is no way to tell instances apart: start as usual.
        g_clear_error(&error);
        g_object_unref(app);
        out.state_ = State::NoSessionBus;
        return out;
    }
    if (g_application_get_is_remote(app)) {
        g_application_activate(app);
        // The request must have left before this process ends.
        if (GDBusConnection* bus = g_application_get_dbus_connection(app))
            g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        g_object_unref(app);
        out.state_ = State::AlreadyRunning;
        return out;
    }
    out.app_ = app;
    out.state_ = State::First;
    return out;
}

void InstanceClaim::on_activated(std::function<void()> handler) {
    if (app_ == nullptr)
        return;
    if (signal_ != 0)
        g_signal_handler_disconnect(app_, signal_);
    delete handler_;
    handler_ = new std::function<void()>(std::move(handler));
    signal_ = g_signal_connect(
        app_, "activate", G_CALLBACK(+[](GApplication*, gpointer f) { (*static_cast<std::function<void()>*>(f))(); }),
        handler_);
}

}  // namespace pelmora::shell
