// One running instance per desktop session, the way GLib applications do it: the application
// holds a unique name on the session bus. A second start finds the name held, asks the holder
// to come to the front (org.freedesktop.Application's Activate) and ends.
#pragma once

#include <functional>
#include <string>

namespace pelmora::shell {

class InstanceClaim {
public:
    enum class State {
        Unclaimed,       // nothing asked (or given away)
        First,           // this process holds the name
        AlreadyRunning,  // another process holds it and has been asked to come to the front
        NoSessionBus,    // no session bus answered: nothing to tell instances apart by
    };

    InstanceClaim() = default;
    InstanceClaim(InstanceClaim&& other) noexcept;
    InstanceClaim& operator=(InstanceClaim&& other) noexcept;
    InstanceClaim(const InstanceClaim&) = delete;
    InstanceClaim& operator=(const InstanceClaim&) = delete;
    ~InstanceClaim();

    // `name`: the application's reverse-DNS identifier. Runs before the window system starts;
    // the holder answers from its main loop.
    static InstanceClaim claim(const std::string& name);

    State state() const { return state_; }
    // Runs `handler` on the main thread each time another start asks this (first) instance.
    void on_activated(std::function<void()> handler);

private:
    void* app_ = nullptr;  // the GApplication
    State state_ = State::Unclaimed;
    std::function<void()>* handler_ = nullptr;
    unsigned long signal_ = 0;
};

}  // namespace pelmora::shell
