// Commands the pages invoke through the page-side API: the message format, the router that
// enforces the permission grant, and the command groups that need no window system.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "event_bus.hpp"

namespace pelmora::shell {

struct Invocation {
    std::string window;           // label of the invoking window
    std::string command;          // e.g. "event:emit"
    nlohmann::ordered_json args;  // an object
};

struct Reply {
    bool ok = true;
    nlohmann::ordered_json value;  // the result, or the error text when !ok

    static Reply success(nlohmann::ordered_json v = nullptr) { return {true, std::move(v)}; }
    static Reply failure(std::string message) { return {false, std::move(message)}; }
};

using CommandHandler = std::function<Reply(const Invocation&)>;

class CommandRouter {
public:
    void add(std::string name, CommandHandler handler);
    // Refuses what the grant does not allow before anything else, then routes; commands the
    // shell does not offer answer "unknown command".
    Reply dispatch(const Invocation& invocation) const;

private:
    std::map<std::string, CommandHandler, std::less<>> handlers_;
};

// A page's message: {"id": <call id>, "cmd": <command>, "args": <object>}.
struct PageMessage {
    std::uint64_t id;
    Invocation invocation;
    // Set when the message is refused before it is read as a value (see the bounds below);
    // the call is answered with it as the error.
    std::optional<std::string> refused;
};

// Bounds on a page's message, far above anything the pages send: their largest message is
// the whole list of 75 called numbers, about 300 bytes and 4 levels deep. Nested values are
// copied and written out recursively downstream, so an unbounded depth would exhaust the
// main thread's stack.
inline constexpr std::size_t kMaxPageMessageBytes = 64 * 1024;
inline constexpr std::size_t kMaxPageMessageDepth = 32;

// nullopt when the text is not a message at all (no numeric id): nobody can be answered.
// A message with an id but a malformed command or arguments comes back with command ""
// and is answered with an error by the router. A message over either bound comes back
// refused, with its id when one was read before the bound was met (nullopt otherwise); it is
// checked with a scan that neither recurses nor builds a value.
std::optional<PageMessage> parse_page_message(std::string_view window, std::string_view text);

// Script that settles the page's pending call `id` with the reply.
std::string reply_script(std::uint64_t id, const Reply& reply);

// The shell's entry for the message text a page posts: reads it, runs the command through
// the router (which also runs the scripts the command sends to pages) and returns the script
// that answers the call; nullopt when there is nobody to answer.
std::optional<std::string> answer_page_message(const CommandRouter& router, std::string_view window,
                                               std::string_view text);

// Runs one script in the page of one window.
using ScriptSink = std::function<void(const Delivery&)>;

// event:emit, event:emit_to, event:listen, event:unlisten.
void add_event_commands(CommandRouter& router, EventBus& bus, ScriptSink sink);

struct AppInfo {
    std::string name;
    std::string version;
    std::string identifier;
};

// app:*: the product's identity and the application-level listeners.
void add_app_commands(CommandRouter& router, AppInfo info);

// path:*: lexical path operations, and the home folder as the one well-known directory.
void add_path_commands(CommandRouter& router);

// resources:close: the offered groups hand out no resource handles, so every id is unknown.
void add_resource_commands(CommandRouter& router);

// What the opener does with a URL or a path once the grant and scope allow it.
struct OpenerActions {
    std::function<std::optional<std::string>(const std::string& url)> open_url;
    std::function<std::optional<std::string>(const std::string& path)> reveal_item_in_dir;
};

// opener:open_url (checked against the opener's URL scope), opener:reveal_item_in_dir.
// opener:open_path is offered but not granted, so the grant refuses it.
void add_opener_commands(CommandRouter& router, OpenerActions actions);

// The system's handlers: xdg-open started without a shell; reveal opens the item's folder.
OpenerActions system_opener_actions();

}  // namespace pelmora::shell
