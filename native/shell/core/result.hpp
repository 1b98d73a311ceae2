// Success or an error text, for operations that produce nothing else.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace pelmora::shell {

class Outcome {
public:
    static Outcome success() { return Outcome(); }
    static Outcome failure(std::string message) { return Outcome(std::move(message)); }

    bool ok() const { return !error_; }
    const std::string& error() const { return *error_; }

private:
    Outcome() = default;
    explicit Outcome(std::string message) : error_(std::move(message)) {}
    std::optional<std::string> error_;
};

}  // namespace pelmora::shell
