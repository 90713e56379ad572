#include <csignal>

#include "app/cli.hpp"
#include "core/log.hpp"

int main(int argc, char** argv) {
    // Termination signals are taken synchronously by the run loop; block them before any thread
    // exists so every thread inherits the mask.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // A peer that goes away must surface as a write error, not kill the process.
    std::signal(SIGPIPE, SIG_IGN);

    tavro::log::InitFromEnvironment();
    return tavro::app::Main(argc, argv);
}
