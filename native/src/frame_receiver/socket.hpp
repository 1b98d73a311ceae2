// An owned socket descriptor: closed exactly once, when its owner lets go of it.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace pelmora {

class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) noexcept : fd_(fd) {}
    Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Socket& operator=(Socket&& other) noexcept {
        if (this != &other) {
            reset(std::exchange(other.fd_, -1));
        }
        return *this;
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() { reset(); }

    [[nodiscard]] int fd() const noexcept { return fd_; }
    [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
    int release() noexcept { return std::exchange(fd_, -1); }
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

    // One blocking read into `into`: the byte count, 0 at the end of the stream, -1 on an
    // error. An interrupted read counts as an error, as every other one does.
    [[nodiscard]] ssize_t read_some(std::span<std::uint8_t> into) const noexcept {
        return ::recv(fd_, into.data(), into.size(), 0);
    }

    // Writes all of `bytes`; false as soon as a write fails. MSG_NOSIGNAL keeps a peer that
    // has gone from raising SIGPIPE even where the process has not ignored it.
    [[nodiscard]] bool write_all(std::span<const std::uint8_t> bytes) const noexcept {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            bytes = bytes.subspan(static_cast<std::size_t>(n));
        }
        return true;
    }

private:
    int fd_ = -1;
};

}  // namespace pelmora
