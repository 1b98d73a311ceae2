// The loopback HTTP frame receiver: takes each picture that the display page POSTs and puts
// its body, as one owned buffer with its stamp, into the frame channel.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "frame_channel.hpp"
#include "socket.hpp"

namespace pelmora {

// The one address the application listens on.
inline constexpr const char* kListenAddress = "127.0.0.1:45300";

// A connection must have sent its whole request, and taken our answer, within this time of
// being accepted; then it is closed unanswered, and what it held goes back. However slowly it
// sends, it gets no more. A picture's upload on loopback takes milliseconds; the longest seen,
// on a loaded machine, is far below a second.
inline constexpr std::chrono::milliseconds kRequestDeadline{5000};

// Connections served at once, each on a thread of its own. When all are taken, a new one
// makes room: the connection that has gone longest without sending a byte is closed. The
// display page has one upload at a time.
inline constexpr std::size_t kMaxConnections = 64;

// What a listener allows each connection; the application runs with the defaults.
struct ListenerLimits {
    std::chrono::milliseconds request_deadline = kRequestDeadline;
    std::size_t max_connections = kMaxConnections;
};

// Starts the detached accept thread on `address` (kListenAddress; "127.0.0.1:0" binds a free
// port) and returns at once, without waiting for the bind. Connections whose other end is not
// a socket of this process's user (see peer_owner.hpp) are closed at once, unread. A failed
// bind writes one line to standard error and ends that thread. The bound port is reported
// through on_bound, on the accept thread, before the first accept; 0 when the bind failed
// (the status line learns so).
void start_http_server(ChannelSender sender, std::string address, std::function<void(std::uint16_t port)> on_bound,
                       ListenerLimits limits = {});

// Serves exactly one request on an accepted stream and closes it; unanswered when the whole
// request has not come within `deadline`. A whole picture goes into the channel with its
// stamp: the next number and when the request's header had been read.
void handle_connection(Socket stream, ChannelSender sender, std::chrono::milliseconds deadline = kRequestDeadline);

}  // namespace pelmora
