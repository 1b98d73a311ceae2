// What a picture is known by on its way from the listener to the video: the number the
// listener gave it when it took the whole body, and when its upload's header was read.
#pragma once

#include <cstdint>

namespace pelmora {

struct PictureStamp {
    // 1 for the first picture the listener takes, then one more for each; 0 for a picture no
    // upload brought (the publisher's own first frame).
    std::uint64_t number = 0;
    // When the listener had read the upload's header (steady clock, nanoseconds).
    std::int64_t began_ns = 0;

    bool operator==(const PictureStamp&) const = default;
};

}  // namespace pelmora
