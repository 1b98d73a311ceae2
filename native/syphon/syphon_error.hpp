// The Syphon wrapper's error: one byte, no payload; its printed form is the bare member name.
#pragma once

#include <cstdint>
#include <ostream>
#include <string_view>
#include <utility>
#include <variant>

namespace pelmora {

enum class SyphonError : std::uint8_t {
    FrameworkUnavailable = 0,  // no default Metal device, or no class "SyphonMetalServer"
    ServerCreationFailed = 1,  // the queue, the texture or the server object was not made
    ClientCreationFailed = 2,  // part of the error set; never produced here
    InvalidServer = 3,         // part of the error set; never produced here
};

std::string_view to_string(SyphonError error);
std::ostream& operator<<(std::ostream& out, SyphonError error);

// A value or a SyphonError (an expected-like result; the toolchain has no std::expected).
template <class T>
class SyphonResult {
public:
    SyphonResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
    SyphonResult(SyphonError error) : state_(std::in_place_index<1>, error) {}   // NOLINT

    [[nodiscard]] bool has_value() const { return state_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    // Only when has_value().
    T& value() & { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T* operator->() { return &std::get<0>(state_); }
    T& operator*() & { return std::get<0>(state_); }

    // Only when !has_value().
    [[nodiscard]] SyphonError error() const { return std::get<1>(state_); }

private:
    std::variant<T, SyphonError> state_;
};

}  // namespace pelmora
