// Process entry: one instance per session, the framework search, the shell with the setup hook and the opener, the
// compiled-in configuration, then the shell's event loop for the rest of the process.
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <utility>

#include "activation.hpp"
#include "app.hpp"
#include "configuration.hpp"
#include "framework_search.hpp"
#include "setup_hook.hpp"

namespace {

// A second start that found Pelmora running but got no answer from it (EX_TEMPFAIL: trying
// again later may work).
constexpr int kExitRunningNotAnswering = 75;

[[noreturn]] void fail_startup(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::exit(101);
}

// A failure while producing the configuration (an exception) ends start-up with status 101
// and its message.
pelmora::shell::AppConfig configuration_or_exit() {
    try {
        return pelmora::make_configuration();
    } catch (const std::exception& e) {
        fail_startup(std::string("the generated configuration panicked during its creation: ") + e.what());
    } catch (...) {
        fail_startup("the generated configuration panicked during its creation: unknown exception");
    }
}

// Every connection to the listener takes a descriptor, and a desktop's usual soft limit
// (1,024) is soon spent by idle peers; the hard limit is what the system allows us, as
// daemons take it. Nothing is said when it cannot be raised: the soft limit stays.
void raise_open_file_limit() {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &files);
    }
}

}  // namespace

int main() {
    // A write to a socket whose peer has gone must fail with an error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    raise_open_file_limit();

    // One Pelmora per desktop session: a second start brings the running one to the front
    // and ends before it loads, binds or publishes anything.
    // The launcher's token goes to the running one, which may need it to come to the front.
    using pelmora::shell::InstanceClaim;
    auto instance = InstanceClaim::claim(pelmora::kBundleIdentifier,
                                         pelmora::shell::activation_token_from_environment(
                                             std::getenv("XDG_ACTIVATION_TOKEN"), std::getenv("DESKTOP_STARTUP_ID")));
    if (instance.state() == InstanceClaim::State::AlreadyRunning) {
        // What the window system allowed: without the launcher's token a desktop may only let
        // the window ask for attention.
        std::printf(
            "%s is already running: %s\n", pelmora::kProductName,
            instance.brought_to_front() ? "its window was brought to the front" : "its window asks for attention");
        std::fflush(stdout);
        return 0;
    }
    if (instance.state() == InstanceClaim::State::NotAnswering) {
        // A second instance beside a stuck one would take the operator's keys and find the
        // port held: open nothing, and say so.
        std::fprintf(stderr, "%s is running but does not answer: nothing was opened\n", pelmora::kProductName);
        std::fflush(stderr);
        return kExitRunningNotAnswering;
    }

    pelmora::load_syphon_framework();

    auto builder = pelmora::shell::Builder::default_builder();
    builder.setup(&pelmora::setup_hook);
    builder.register_extension(pelmora::shell::opener_extension());
    builder.instance(std::move(instance));

    auto built = builder.build(configuration_or_exit());
    if (!built.app)
        fail_startup("error while running application: " + built.error);
    built.app->run();
}
