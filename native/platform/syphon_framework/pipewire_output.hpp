// A PipeWire video source for one frame-sharing server: a driver stream, RGBA at the size of
// the first published picture. A consumer that negotiated a fixed rate gets the current
// picture again at that rate (a buffer that already holds it goes out again as it is, with no
// copy); one at the variable rate gets a picture only when one is published.
//
// The node appears with the first published picture, because only then is its size known;
// the server publishes its first picture right after creation. Consumers that link later
// get the current picture re-sent. When the daemon goes away, the newest picture is kept and
// a new connection is tried from time to time; once a daemon answers again, the node comes
// back under the same name with that picture. The states are in output_state.hpp; the
// implementation, split by job, starts at pipewire_output_impl.hpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "frame_rows.hpp"
#include "output_state.hpp"

namespace pelmora::syphon_framework {

// What the output says of itself to readers on other threads: written on PipeWire's threads
// (the loop thread; `held` on the data thread), never waited for. It outlives the output for
// whoever still holds it (state Closed then). An observer, if set, is called after each
// change, on the thread that made it (those two; the publishing thread for the first picture
// and the stop): it must return at once. Pictures themselves change nothing here.
struct OutputReport {
    using Observer = void (*)(void* context);

    std::atomic<OutputState> state{OutputState::Waiting};
    std::atomic<std::uint32_t> consumers{0};  // programs linked to the node
    // The daemon answered the output's last round trip in time (see kNoAnswerMs in
    // pipewire_output_connection.cpp): false while it is connected but stopped or hung.
    std::atomic<bool> answering{true};
    // Every picture sent for kHeldReportMs went out only on buffers taken back from a consumer
    // that held them all (see kHeldTooLongMs in pipewire_output_sending.cpp): some program keeps
    // the pictures it takes.
    std::atomic<bool> held{false};

    void set_observer(Observer observer, void* context);
    void set_state(OutputState value);
    void set_consumers(std::uint32_t value);
    void set_answering(bool value);
    void set_held(bool value);

private:
    void changed();
    std::mutex observer_mutex_;  // only against setting the observer while it is called
    Observer observer_ = nullptr;
    void* context_ = nullptr;
};

class PipeWireOutput {
public:
    // Connects to the daemon of this session; nullptr when none answers.
    static std::unique_ptr<PipeWireOutput> connect(const std::string& name);

    // Withdraws the node and closes the connection.
    ~PipeWireOutput();
    PipeWireOutput(const PipeWireOutput&) = delete;
    PipeWireOutput& operator=(const PipeWireOutput&) = delete;

    // Makes `rows` the source's current picture: one copy into the output's own memory, then
    // PipeWire's data thread sends it. Any thread; returns without waiting for consumers.
    void publish(const FrameRows& rows);

    std::shared_ptr<OutputReport> report() const;

    struct Impl;

private:
    explicit PipeWireOutput(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace pelmora::syphon_framework
