// The mark beside a status bar's text: how the operator should take the text, by the desktop's
// own icon for an error, a warning or a check mark.
#pragma once

#include <cstdint>

namespace pelmora::shell {

enum class StatusMark : std::uint8_t {
    Act,      // trouble the operator must act on
    Passing,  // trouble or a wait that ends by itself
    Ok,       // all well
};

}  // namespace pelmora::shell
