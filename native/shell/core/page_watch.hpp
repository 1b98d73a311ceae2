// What happens to the windows' pages, told to whoever watches them (the application's status
// line), on the main thread as it happens.
#pragma once

#include <functional>
#include <string_view>

namespace pelmora::shell {

struct PageEvent {
    enum class Kind {
        Delivered,  // an event was handed to the window's page
        Reloading,  // its web process ended: the page is to be loaded again
        Loaded,     // a load of its page finished
    };
    Kind kind;
    std::string_view window;
};

using PageWatcher = std::function<void(const PageEvent&)>;

}  // namespace pelmora::shell
