#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "desktop/desktop.h"
#include "log/run_log.h"
#include "net/http.h"
#include "settings/about.h"
#include "settings/settings.h"
#include "state/loader_state.h"
#include "window/window.h"

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);

    std::string base_url = ostrel::resolve_base_url();
    const ostrel::CommandLine command_line = ostrel::parse_command_line(argc, argv);
    if (command_line.printout != ostrel::Printout::None)
        return ostrel::print_about(command_line.printout);
    if (command_line.browse) ostrel::browse_arcade();

    const std::filesystem::path root = ostrel::resolve_install_root();
    std::error_code ignored;
    std::filesystem::create_directories(root, ignored);
    ostrel::register_desktop_entry(ostrel::install_loader_copy(root));
    ostrel::runlog::open_for_run(ostrel::version_text(), root, command_line.launch_url);

    ostrel::SharedState state = ostrel::make_loader_state();
    ostrel::net::global_init();
    const auto failure =
        ostrel::run_window({std::move(base_url), root, command_line.launch_url, std::move(state)});
    if (failure) std::fprintf(stderr, "Error: %s\n", failure->c_str());
    if (failure) ostrel::runlog::failure("window", *failure);
    ostrel::runlog::flush(std::chrono::milliseconds(300));
    std::fflush(nullptr);
    // Workers are detached and may still be mid-request; leaving without static destructors keeps
    // them from racing with library teardown.
    ::_exit(failure ? 1 : 0);
}
