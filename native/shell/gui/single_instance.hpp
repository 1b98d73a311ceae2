// One running instance per desktop session, the way GLib applications do it: the application
// holds a unique name on the session bus. A second start finds the name held, asks the holder
// to come to the front (org.freedesktop.Application's Activate, with the launcher's activation
// token in its platform data) and ends. The holder gets a few seconds to take the request: a
// holder that does not answer (stopped, stuck) is told apart from one that does, so that the
// second start never waits on the bus's own 25 s nor opens a second instance beside it. The
// holder tells the second start, through an action state of its own on the bus, whether its
// window has come to the front (taken the keyboard): the window system decides, so the second
// start watches that state for a moment and otherwise reports that the window asks for
// attention.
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
        NotAnswering,    // another process holds it but did not take the request in time
        NoSessionBus,    // no session bus answered: nothing to tell instances apart by
    };

    // How long the running instance has to take a second start's request.
    static constexpr int kAnswerTimeoutMs = 3000;
    // How long a second start watches for the running one's window to come to the front once
    // the request is taken: a window system that allows it does so at once.
    static constexpr int kFrontWaitMs = 2000;

    InstanceClaim() = default;
    InstanceClaim(InstanceClaim&& other) noexcept;
    InstanceClaim& operator=(InstanceClaim&& other) noexcept;
    InstanceClaim(const InstanceClaim&) = delete;
    InstanceClaim& operator=(const InstanceClaim&) = delete;
    ~InstanceClaim();

    // `name`: the application's reverse-DNS identifier; `activation_token`: the launcher's
    // token for this start (empty: none), passed on to a running instance. Runs before the
    // window system starts; the holder answers from its main loop.
    static InstanceClaim claim(const std::string& name, const std::string& activation_token,
                               int answer_timeout_ms = kAnswerTimeoutMs);

    State state() const { return state_; }
    // AlreadyRunning: the running one's window came to the front (false: it only asks for
    // attention, or the running one did not say).
    bool brought_to_front() const { return brought_to_front_; }
    // Runs `handler` on the main thread each time another start asks this (first) instance,
    // with the activation token that start passed on (empty: none); the handler answers
    // whether the window is in front already, which the asking start reads back.
    void on_activated(std::function<bool(const std::string& token)> handler);
    // The window asked for has come to the front since (it has the keyboard): the asking
    // start reads it.
    void came_to_front();

private:
    void* app_ = nullptr;  // the GApplication
    State state_ = State::Unclaimed;
    bool brought_to_front_ = false;
    std::function<bool(const std::string&)>* handler_ = nullptr;
    unsigned long signal_ = 0;
};

}  // namespace pelmora::shell
