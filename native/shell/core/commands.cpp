/*
 * Answers the calls that pages send as JSON text. answer_page_message turns the text into a call
 * id and an invocation, the router checks and runs it, and the reply goes back as a script that
 * settles the call under the same id. The add_ functions fill the router with handlers, which
 * report their own errors as failure replies. Text without a usable id gets no answer, since the
 * page could not match one to a call. The event handlers hold the bus by reference, so the bus
 * must outlive the router.
 */
#include "commands.hpp"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include "child_environment.hpp"
#include "grant.hpp"
#include "script_text.hpp"
#include "version.hpp"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace pelmora::shell {

namespace {

using json = nlohmann::ordered_json;

// Reads a string argument; nullopt when missing or not a string.
std::optional<std::string> string_arg(const json& args, const char* name) {
    if (!args.is_object())
        return std::nullopt;
    const auto it = args.find(name);
    if (it == args.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

// The parser stores 5 as an unsigned number, while a value built from a C++ int is signed, so both
// kinds are taken. -1, 5.0 and "5" give nullopt.
std::optional<std::uint64_t> id_arg(const json& args, const char* name) {
    if (!args.is_object())
        return std::nullopt;
    const auto it = args.find(name);
    if (it == args.end() || !it->is_number_integer())
        return std::nullopt;
    if (it->is_number_unsigned())
        return it->get<std::uint64_t>();
    const auto value = it->get<std::int64_t>();
    if (value < 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(value);
}

// An absent payload becomes null, so an event can be emitted without one.
json payload_arg(const json& args) {
    if (!args.is_object())
        return nullptr;
    const auto it = args.find("payload");
    return it == args.end() ? json(nullptr) : *it;
}

// Serves both ways a name can fail: nullopt reads as "missing", a name with other characters is
// quoted back.
Reply bad_event_name(const std::optional<std::string>& name) {
    return Reply::failure("invalid event name: " + (name ? "\"" + *name + "\"" : std::string("missing")) +
                          " (allowed: letters, digits, '-', '/', ':', '_')");
}

}  // namespace

// Adding a name a second time replaces the earlier handler.
void CommandRouter::add(std::string name, CommandHandler handler) { handlers_[std::move(name)] = std::move(handler); }

Reply CommandRouter::dispatch(const Invocation& invocation) const {
    if (invocation.command.empty())
        return Reply::failure("malformed command message");
    // Checked before the lookup, so a refused window gets the refusal whether or not the command
    // exists.
    if (auto refused = check_command(invocation.window, invocation.command)) {
        return Reply::failure(*refused);
    }
    const auto it = handlers_.find(invocation.command);
    if (it == handlers_.end())
        return Reply::failure("unknown command: " + invocation.command);
    // A handler that throws, for instance on a JSON type error, still yields a reply; otherwise
    // the page's call would stay open and the exception would reach the caller.
    try {
        return it->second(invocation);
    } catch (const std::exception& e) {
        return Reply::failure(std::string("command failed: ") + e.what());
    }
}

namespace {

// Goes through a message's tokens without building a value (the parser keeps its own stack
// of open values, not the call stack) and keeps only the call id: the top level's "id" as
// the parsed value would have it, the last one when there are several. Stops at the first
// value nested deeper than `max_depth`, and, when `stop_at_id`, as soon as an id is known.
class MessageScan {
public:
    using number_integer_t = json::number_integer_t;
    using number_unsigned_t = json::number_unsigned_t;
    using number_float_t = json::number_float_t;
    using string_t = json::string_t;
    using binary_t = json::binary_t;

    MessageScan(std::size_t max_depth, bool stop_at_id) : max_depth_(max_depth), stop_at_id_(stop_at_id) {}

    std::optional<std::uint64_t> id() const { return id_; }
    bool too_deep() const { return too_deep_; }

    bool null() { return scalar(std::nullopt); }
    bool boolean(bool) { return scalar(std::nullopt); }
    // The parser reports numbers with a minus sign here. This has to agree with id_arg, so that a
    // refused message is answered under the id a parsed one would have: -1 is no id, -0 is 0.
    bool number_integer(number_integer_t v) {
        return scalar(v >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(v)) : std::nullopt);
    }
    bool number_unsigned(number_unsigned_t v) { return scalar(v); }
    bool number_float(number_float_t, const string_t&) { return scalar(std::nullopt); }
    bool string(string_t&) { return scalar(std::nullopt); }
    bool binary(binary_t&) { return scalar(std::nullopt); }
    // Depth 1 is the inside of the outermost value, so an "id" within args, at depth 2 or more, is
    // passed over.
    bool key(string_t& k) {
        id_next_ = depth_ == 1 && k == "id";
        return true;
    }
    bool start_object(std::size_t) { return open(); }
    bool start_array(std::size_t) { return open(); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    // Returning false ends the scan, but an id found before the error stays readable. The
    // oversized case relies on that, because its text is cut off.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    // The result tells the parser whether to go on. An id of the wrong type clears an earlier one:
    // {"id":5,"id":"x"} ends with no id. With stop_at_id_ the scan has already stopped at the 5.
    bool scalar(std::optional<std::uint64_t> value) {
        if (!id_next_)
            return true;
        id_next_ = false;
        id_ = value;
        return !(stop_at_id_ && id_);
    }
    bool open() {
        if (id_next_) {  // an id that is an object or array is no id
            id_next_ = false;
            id_.reset();
        }
        // Counts the objects and arrays that are open: with a limit of 2, [[1]] passes and [[[1]]]
        // stops at the third bracket. too_deep_ lets the caller tell this stop from a syntax
        // error, as sax_parse returns false for both.
        if (++depth_ > max_depth_) {
            too_deep_ = true;
            return false;
        }
        return true;
    }
    // The parser reports an end only for something it has opened, so the unsigned count cannot
    // drop below zero.
    bool close() {
        --depth_;
        return true;
    }

    std::size_t max_depth_;
    bool stop_at_id_;
    std::size_t depth_ = 0;
    // Set from the top level's "id" key until its value arrives.
    bool id_next_ = false;
    bool too_deep_ = false;
    std::optional<std::uint64_t> id_;
};

// The invocation carries no command; answer_page_message looks at the reason first and does not
// dispatch it.
std::optional<PageMessage> refused_message(std::string_view window, std::optional<std::uint64_t> id,
                                           std::string reason) {
    if (!id)
        return std::nullopt;  // nobody to answer
    return PageMessage{*id, {std::string(window), {}, json::object()}, std::move(reason)};
}

}  // namespace

// Three results are possible: nullopt (no answer can be sent), a message with `refused` set, or
// one to dispatch. The size is tested first, then the depth, and only then is a value built, so
// neither limit can be passed by the time json::parse allocates.
std::optional<PageMessage> parse_page_message(std::string_view window, std::string_view text) {
    if (text.size() > kMaxPageMessageBytes) {
        // Only its id is wanted, to answer the call: looked for in the first bytes alone.
        MessageScan scan(kMaxPageMessageDepth, /*stop_at_id=*/true);
        // The result is ignored because cut text normally ends in a syntax error. An id that comes
        // after the cut, or after a value nested too deep, is not found, and the call then goes
        // unanswered.
        json::sax_parse(text.substr(0, kMaxPageMessageBytes), &scan);
        return refused_message(window, scan.id(),
                               "message refused: larger than " + std::to_string(kMaxPageMessageBytes) + " bytes");
    }
    MessageScan scan(kMaxPageMessageDepth, /*stop_at_id=*/false);
    if (!json::sax_parse(text, &scan)) {
        if (scan.too_deep()) {
            return refused_message(
                window, scan.id(),
                "message refused: nested deeper than " + std::to_string(kMaxPageMessageDepth) + " levels");
        }
        return std::nullopt;  // not JSON: no message at all
    }
    // The scan has accepted this text already. Should parsing fail all the same, the result is a
    // discarded value, which is no object and so ends in nullopt below.
    json message = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!message.is_object())
        return std::nullopt;
    const auto id = id_arg(message, "id");
    if (!id)
        return std::nullopt;
    PageMessage out{*id, {std::string(window), {}, json::object()}, std::nullopt};
    const auto cmd = string_arg(message, "cmd");
    const auto args = message.find("args");
    // Absent args mean an empty object. Any other type, null included, leaves the command empty,
    // and dispatch answers that as malformed, so the page still hears back.
    const bool args_ok = args == message.end() || args->is_object();
    if (cmd && !cmd->empty() && args_ok) {
        out.invocation.command = *cmd;
        // Moving is fine here because the id and the command were copied out before and `message`
        // is not read again.
        if (args != message.end())
            out.invocation.args = std::move(*args);
    }
    return out;
}

// The reply is encoded twice: as JSON, then as a JavaScript string literal, so settle receives
// text such as {"id":7,"ok":true,"value":null}. The test before && makes the script do nothing in
// a page without that object.
std::string reply_script(std::uint64_t id, const Reply& reply) {
    const json message = {{"id", id}, {"ok", reply.ok}, {"value", reply.value}};
    return "window.__PELMORA_INTERNALS__&&window.__PELMORA_INTERNALS__.settle(" +
           js_string_literal(json_text(message)) + ");";
}

std::optional<std::string> answer_page_message(const CommandRouter& router, std::string_view window,
                                               std::string_view text) {
    const auto message = parse_page_message(window, text);
    if (!message)
        return std::nullopt;
    // A refused message bypasses the router but is settled like any failed call.
    const Reply reply = message->refused ? Reply::failure(*message->refused) : router.dispatch(message->invocation);
    return reply_script(message->id, reply);
}

// Each handler that delivers keeps its own copy of the sink. Deliveries are handed to it inside
// the handler, before the command's own reply is made.
void add_event_commands(CommandRouter& router, EventBus& bus, ScriptSink sink) {
    router.add("event:emit", [&bus, sink](const Invocation& inv) {
        const auto event = string_arg(inv.args, "event");
        if (!event || !valid_event_name(*event))
            return bad_event_name(event);
        for (const auto& delivery : bus.emit(*event, payload_arg(inv.args)))
            sink(delivery);
        return Reply::success();
    });
    router.add("event:emit_to", [&bus, sink](const Invocation& inv) {
        const auto event = string_arg(inv.args, "event");
        if (!event || !valid_event_name(*event))
            return bad_event_name(event);
        const auto target = string_arg(inv.args, "target");
        if (!target)
            return Reply::failure("emitTo needs a target window label");
        for (const auto& delivery : bus.emit_to(*target, *event, payload_arg(inv.args)))
            sink(delivery);
        return Reply::success();
    });
    // The listener is filed under the calling window and an id the page chose. The same id is
    // returned, and the page gives it to event:unlisten later.
    router.add("event:listen", [&bus, sink](const Invocation& inv) {
        const auto event = string_arg(inv.args, "event");
        if (!event || !valid_event_name(*event))
            return bad_event_name(event);
        const auto id = id_arg(inv.args, "handler");
        if (!id)
            return Reply::failure("listen needs a numeric handler id");
        // The page keeps the handler from before it asks, so what it missed can go at once.
        for (const auto& delivery : bus.listen(inv.window, *event, *id))
            sink(delivery);
        return Reply::success(*id);
    });
    router.add("event:unlisten", [&bus](const Invocation& inv) {
        const auto event = string_arg(inv.args, "event");
        if (!event || !valid_event_name(*event))
            return bad_event_name(event);
        const auto id = id_arg(inv.args, "id");
        if (!id)
            return Reply::failure("unlisten needs a numeric listener id");
        bus.unlisten(inv.window, *event, *id);  // unlistening twice is harmless
        return Reply::success();
    });
}

// The handlers copy the fields they need, so `info` need not outlive this call.
void add_app_commands(CommandRouter& router, AppInfo info) {
    router.add("app:name", [name = info.name](const Invocation&) { return Reply::success(name); });
    router.add("app:version", [v = info.version](const Invocation&) { return Reply::success(v); });
    router.add("app:shell_version", [](const Invocation&) { return Reply::success(std::string(kVersion)); });
    router.add("app:identifier", [id = info.identifier](const Invocation&) { return Reply::success(id); });
    // A plain executable, not an installed package: there is no bundle type to report.
    router.add("app:bundle_type", [](const Invocation&) { return Reply::success(nullptr); });
    router.add("app:supports_multiple_windows", [](const Invocation&) { return Reply::success(true); });
    // Application-level listeners are kept so that a page can add and remove them; the shell
    // raises no application-level event on Linux (no reopen or activation events), so none fires.
    auto app_listeners = std::make_shared<std::set<std::pair<std::string, std::uint64_t>>>();
    // Both handlers share the set, which lives as long as either of them. The key is window plus
    // id, so equal ids in two windows stay apart and a page removes only its own. The event name
    // is checked but not stored.
    router.add("app:register_listener", [app_listeners](const Invocation& inv) {
        const auto event = string_arg(inv.args, "event");
        if (!event || !valid_event_name(*event))
            return bad_event_name(event);
        const auto id = id_arg(inv.args, "handler");
        if (!id)
            return Reply::failure("register_listener needs a numeric handler id");
        app_listeners->insert({inv.window, *id});
        return Reply::success(*id);
    });
    router.add("app:remove_listener", [app_listeners](const Invocation& inv) {
        const auto id = id_arg(inv.args, "id");
        if (!id)
            return Reply::failure("remove_listener needs a numeric listener id");
        // Erasing an entry that is not there also succeeds.
        app_listeners->erase({inv.window, *id});
        return Reply::success();
    });
}

void add_path_commands(CommandRouter& router) {
    namespace fs = std::filesystem;
    // Wraps an operation on a path into a handler that first takes the "path" argument, so the
    // operations below need no check of their own.
    auto with_path = [](auto op) {
        return [op](const Invocation& inv) {
            const auto path = string_arg(inv.args, "path");
            if (!path)
                return Reply::failure("missing path argument");
            return op(fs::path(*path));
        };
    };
    // Works on the text alone: "/a/../b" becomes "/b" without a look at the disk, so symbolic
    // links are not followed.
    router.add("path:normalize",
               with_path([](const fs::path& p) { return Reply::success(p.lexically_normal().string()); }));
    // A trailing slash counts as an empty last part: "/a/b/" gives "/a/b" here and an empty
    // basename, while "/a/b" gives "/a" and "b".
    router.add("path:dirname", with_path([](const fs::path& p) { return Reply::success(p.parent_path().string()); }));
    router.add("path:basename", with_path([](const fs::path& p) { return Reply::success(p.filename().string()); }));
    router.add("path:extname", with_path([](const fs::path& p) {
                   const auto ext = p.extension().string();
                   // The extension comes with its dot: "a.tar.gz" yields ".gz" and returns "gz".
                   // The empty case is kept apart because substr(1) throws on an empty string.
                   return Reply::success(ext.empty() ? ext : ext.substr(1));
               }));
    router.add("path:is_absolute", with_path([](const fs::path& p) { return Reply::success(p.is_absolute()); }));
    auto join = [](const Invocation& inv) -> std::optional<fs::path> {
        const auto it = inv.args.find("paths");
        if (it == inv.args.end() || !it->is_array())
            return std::nullopt;
        fs::path out;
        for (const auto& part : *it) {
            if (!part.is_string())
                return std::nullopt;
            // An absolute part discards what came before it: "/a" then "/b" gives "/b". One part
            // that is not a string fails the whole join.
            out /= part.get<std::string>();
        }
        return out;
    };
    router.add("path:join", [join](const Invocation& inv) {
        const auto p = join(inv);
        return p ? Reply::success(p->lexically_normal().string()) : Reply::failure("join needs an array of strings");
    });
    router.add("path:resolve", [join](const Invocation& inv) {
        const auto p = join(inv);
        if (!p)
            return Reply::failure("resolve needs an array of strings");
        std::error_code ec;
        // A relative result is taken from the process's working directory. The path need not
        // exist.
        const auto abs = fs::absolute(*p, ec);
        if (ec)
            return Reply::failure("cannot resolve path: " + ec.message());
        return Reply::success(abs.lexically_normal().string());
    });
    router.add("path:resolve_directory", [](const Invocation& inv) {
        const auto dir = string_arg(inv.args, "directory");
        // HOME is the only environment variable the application reads; the folders that other
        // variables would locate are not offered.
        if (dir && *dir == "home") {
            const char* home = std::getenv("HOME");
            if (home != nullptr && *home != '\0')
                return Reply::success(std::string(home));
            return Reply::failure("the home folder is unknown");
        }
        return Reply::failure("directory not available: " + dir.value_or(""));
    });
}

// None of the commands added here hands out a resource id, so closing one is a failure for any id.
void add_resource_commands(CommandRouter& router) {
    router.add("resources:close", [](const Invocation& inv) {
        const auto rid = id_arg(inv.args, "rid");
        return Reply::failure("no resource with id " + (rid ? std::to_string(*rid) : std::string("?")));
    });
}

// Both actions return nullopt on success and the error text otherwise.
void add_opener_commands(CommandRouter& router, OpenerActions actions) {
    router.add("opener:open_url", [open = actions.open_url](const Invocation& inv) {
        const auto url = string_arg(inv.args, "url");
        if (!url)
            return Reply::failure("missing url argument");
        // This test is what keeps other URLs from the action, which opens whatever it is given.
        if (!url_in_opener_scope(*url)) {
            return Reply::failure("URL not allowed by the opener's scope: " + *url);
        }
        if (auto error = open(*url))
            return Reply::failure(*error);
        return Reply::success();
    });
    router.add("opener:reveal_item_in_dir", [reveal = actions.reveal_item_in_dir](const Invocation& inv) {
        const auto path = string_arg(inv.args, "path");
        if (!path)
            return Reply::failure("missing path argument");
        if (auto error = reveal(*path))
            return Reply::failure(*error);
        return Reply::success();
    });
    // Offered so that the page learns why it fails; the grant does not allow it.
    router.add("opener:open_path", [](const Invocation&) { return Reply::failure("opening a path is not allowed"); });
}

namespace {

// Starts `program argument` without a shell and reaps it in the background.
std::optional<std::string> spawn_detached(const char* program, const std::string& argument) {
    // argv takes pointers to writable characters, so both strings are copied; they need to last
    // only until posix_spawnp returns.
    std::string prog(program);
    std::string arg(argument);
    char* argv[] = {prog.data(), arg.data(), nullptr};
    pid_t pid = 0;
    std::vector<char*> env = environment_for_other_programs(environ);
    // The error comes back as the return value, not in errno, hence strerror(rc). Zero means the
    // program was started; how it ends is not reported.
    const int rc = posix_spawnp(&pid, program, nullptr, nullptr, argv, env.data());
    if (rc != 0)
        return std::string("cannot start ") + program + ": " + std::strerror(rc);
    // Without a wait the finished child would remain as a zombie, and waiting here would hold up
    // the caller until the program ends. The pid is captured by value because this function
    // returns first. Only an interrupted wait is repeated.
    std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return std::nullopt;
}

}  // namespace

OpenerActions system_opener_actions() {
    OpenerActions actions;
    actions.open_url = [](const std::string& url) { return spawn_detached("xdg-open", url); };
    actions.reveal_item_in_dir = [](const std::string& path) -> std::optional<std::string> {
        namespace fs = std::filesystem;
        const fs::path item(path);
        struct stat st{};
        // stat follows symbolic links, so a link to nothing counts as no item. For "/a/b.txt" the
        // folder opened is "/a"; an absolute path also keeps the argument from starting with '-'
        // and being read as an option.
        if (!item.is_absolute() || ::stat(item.c_str(), &st) != 0) {
            return "no such item: " + path;
        }
        // xdg-open has no "select this item"; the folder that holds it is what opens.
        return spawn_detached("xdg-open", item.parent_path().string());
    };
    return actions;
}

}  // namespace pelmora::shell
