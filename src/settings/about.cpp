/*
 * Builds the version and usage texts as strings and prints one of them to standard output. The
 * printing function picks the text and turns the outcome of the write into an exit status, while
 * the two builders print nothing themselves.
 */
#include "settings/about.h"

#include <cstdio>

#include "build_commit.h"
#include "build_config.h"
#include "log/run_log.h"

namespace ostrel {

std::string version_text() {
    std::string text = std::string("ostrel-loader ") + build::kVersion;
    // An empty commit string starts with its terminator, so the parenthesis is left out; "abc123"
    // would add " (commit abc123)".
    if (build::kCommit[0] != '\0') text += std::string(" (commit ") + build::kCommit + ")";
    return text;
}

std::string help_text() {
    // Looked up on each call, and it may hold no path, so it is tested before it is dereferenced
    // below.
    const auto log = runlog::default_log_path();
    return "usage: ostrel-loader                open the window: download, update, repair, delete, "
           "play\n"
           "       ostrel-loader ostrel://\u2026     install or update without asking, start the "
           "client\n"
           "                                    with the link, close\n"
           "       ostrel-loader --browse       open the arcade page in the browser and exit\n"
           "       ostrel-loader --version | --help | -h\n"
           "\n"
           "Environment:\n"
           "  OSTREL_UPDATE_URL    base URL of the update server ({url}/downloads/manifest.json);\n"
           "                       overrides update_url in the settings file\n"
           "  OSTREL_INSTALL_ROOT  install root; default $XDG_DATA_HOME/ostrel, else\n"
           "                       ~/.local/share/ostrel\n"
           "  XDG_DATA_HOME, HOME  the install root and the desktop entry\n"
           "  XDG_CONFIG_HOME      the settings file\n"
           "  XDG_STATE_HOME       the run log\n"
           "  SSL_CERT_FILE        a CA bundle to trust instead of the system's\n"
           "  OSTREL_AUTO_INSTALL, OSTREL_AUTO_CANCEL_AT, OSTREL_SHOT_DIR\n"
           "                       test harness: install or cancel by itself, save screenshots\n"
           "\n"
           "Settings file: $XDG_CONFIG_HOME/ostrel/loader.conf (default "
           "~/.config/ostrel/loader.conf)\n"
           "Run log:       $XDG_STATE_HOME/ostrel/loader.log (default\n"
           "               ~/.local/state/ostrel/loader.log), here " +
           (log ? log->string() : std::string("none: neither XDG_STATE_HOME nor HOME is set")) +
           "\n";
}

int print_about(Printout printout) {
    // The help text already ends in a newline; the version text doesn't, so it gets one here.
    const std::string text = printout == Printout::Help ? help_text() : version_text() + "\n";
    // stdout is buffered, so a full disk or closed pipe may show up only at the flush; a failure
    // of either call gives 1.
    return std::fputs(text.c_str(), stdout) < 0 || std::fflush(stdout) != 0 ? 1 : 0;
}

}  // namespace ostrel
