#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <system_error>

#include "desktop/desktop.h"
#include "instance/root_claim.h"
#include "log/run_log.h"
#include "net/http.h"
#include "settings/about.h"
#include "settings/loader_conf.h"
#include "settings/settings.h"
#include "state/loader_state.h"
#include "window/window.h"

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);

    const ostrel::CommandLine command_line = ostrel::parse_command_line(argc, argv);
    if (command_line.printout != ostrel::Printout::None)
        return ostrel::print_about(command_line.printout);
    if (command_line.browse) ostrel::browse_arcade();
    // Read once at start, so a bad value is reported when the launcher starts, not mid-install;
    // --version, --help and the browse relaunch download nothing and stay quiet about it.
    const ostrel::SettingsReading& settings = ostrel::loader_settings();
    std::string base_url = ostrel::resolve_base_url(settings.settings.update_url);

    const std::filesystem::path root = ostrel::resolve_install_root();
    std::error_code ignored;
    std::filesystem::create_directories(root, ignored);
    ostrel::runlog::open_for_run(ostrel::version_text(), root, base_url, command_line.launch_url);
    // A player who starts from the menu never sees stderr.
    ostrel::runlog::settings_warnings(settings.warnings);

    ostrel::net::global_init();
    ostrel::SharedState state = ostrel::make_loader_state();
    // One launcher per install root: a later start hands what it was started with to the owner.
    auto claim = std::make_shared<ostrel::RootClaim>(root);
    // What only the owner does, so that two starts never write these files at once.
    const auto take_up_ownership =
        [claim, root, inbox = std::shared_ptr<ostrel::HandOffInbox>(state, &state->hand_off)] {
            // Without a socket later starts cannot reach this launcher; they wait for it instead.
            if (auto why = claim->listen(inbox)) {
                ostrel::runlog::failure("hand-off", "no socket for later starts: " + *why);
            }
            ostrel::register_launcher(root);
        };
    std::function<void()> until_owner;
    switch (claim->claim(ostrel::HandOff{command_line.launch_url})) {
        case ostrel::ClaimOutcome::HandedOff:
            // The start's own log line is all this run has to say; it must not be lost.
            ostrel::runlog::flush(std::chrono::milliseconds(300));
            ::_exit(0);
        case ostrel::ClaimOutcome::Owner:
            take_up_ownership();
            break;
        case ostrel::ClaimOutcome::MustWait:
            until_owner = [claim, take_up_ownership] {
                claim->wait();
                take_up_ownership();
            };
            break;
    }

    const auto failure = ostrel::run_window(
        {std::move(base_url), root, command_line.launch_url, state, std::move(until_owner)});
    if (failure) std::fprintf(stderr, "Error: %s\n", failure->c_str());
    if (failure) ostrel::runlog::failure("window", *failure);
    // The launcher's own update may still be placing its build (the window closes as soon as a
    // link start has started the client); a copy half placed would only be fetched again.
    if (!state->background.wait(std::chrono::minutes(2))) {
        ostrel::runlog::add("launcher update: not finished within 2 min, left for the next start");
    }
    // The root keeps no socket of a launcher that has gone.
    claim->stop_listening();
    ostrel::runlog::flush(std::chrono::milliseconds(300));
    std::fflush(nullptr);
    // Workers are detached and may still be mid-request; leaving without static destructors keeps
    // them from racing with library teardown.
    ::_exit(failure ? 1 : 0);
}
