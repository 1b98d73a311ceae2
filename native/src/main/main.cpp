// Process entry: one instance per session, the framework search, the shell with the setup hook and the opener, the
// compiled-in configuration, then the shell's event loop for the rest of the process.
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "activation.hpp"
#include "app.hpp"
#include "configuration.hpp"
#include "setup_hook.hpp"
#include "syphon_framework.hpp"

namespace {

constexpr std::size_t kStartupStackBytes = 8 * 1024 * 1024;
// A second start that found Pelmora running but got no answer from it (EX_TEMPFAIL: trying
// again later may work).
constexpr int kExitRunningNotAnswering = 75;

[[noreturn]] void fail_startup(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::exit(101);
}

struct ConfigurationJob {
    std::optional<pelmora::shell::AppConfig> config;
    std::string panic;
};

void* produce_configuration(void* arg) {
    auto* job = static_cast<ConfigurationJob*>(arg);
    try {
        job->config = pelmora::make_configuration();
    } catch (const std::exception& e) {
        job->panic = e.what();
    } catch (...) {
        job->panic = "unknown exception";
    }
    return nullptr;
}

// The configuration is produced on a thread of its own while the main thread waits, so that
// a failure while producing it (an exception) ends start-up with status 101 and its message.
// The structure is small: the 8 MiB stack is what the start-up failure message names, not a
// need.
pelmora::shell::AppConfig configuration_on_startup_thread() {
    ConfigurationJob job;
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc == 0)
        rc = pthread_attr_setstacksize(&attr, kStartupStackBytes);
    pthread_t thread;
    if (rc == 0)
        rc = pthread_create(&thread, &attr, produce_configuration, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        fail_startup(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc) + " (os error " +
                     std::to_string(rc) + ")");
    }
    pthread_join(thread, nullptr);
    if (!job.config) {
        fail_startup("the generated configuration panicked during its creation: " + job.panic);
    }
    return std::move(*job.config);
}

}  // namespace

int main() {
    // A write to a socket whose peer has gone must fail with an error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    // One Pelmora per desktop session: a second start brings the running one to the front
    // and ends before it loads, binds or publishes anything.
    // The launcher's token goes to the running one, which may need it to come to the front.
    using pelmora::shell::InstanceClaim;
    auto instance = InstanceClaim::claim(pelmora::kBundleIdentifier,
                                         pelmora::shell::activation_token_from_environment(
                                             std::getenv("XDG_ACTIVATION_TOKEN"), std::getenv("DESKTOP_STARTUP_ID")));
    if (instance.state() == InstanceClaim::State::AlreadyRunning) {
        std::printf("%s is already running: its window was brought to the front\n", pelmora::kProductName);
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

    auto built = builder.build(configuration_on_startup_thread());
    if (!built.app)
        fail_startup("error while running application: " + built.error);
    built.app->run();
}
