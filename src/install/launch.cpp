#include "install/launch.h"

#include <vector>

#include "desktop/process.h"
#include "install/install.h"
#include "install/os_error.h"
#include "log/run_log.h"

namespace ostrel {

std::optional<std::string> start_client_process(const std::filesystem::path& install_root,
                                                const std::optional<std::string>& launch_url) {
    std::vector<std::string> args;
    if (launch_url) args.push_back(*launch_url);
    // No shell and no PATH search: the link reaches the client as one argument, byte for byte.
    const SpawnResult started = spawn_process((install_root / kClientName).string(), args,
                                              Lookup::ExactPath, Stdio::Inherit);
    runlog::client_started(started.error != 0 ? std::optional(os_error_text(started.error))
                                              : std::nullopt);
    if (started.error != 0) return os_error_text(started.error);
    return std::nullopt;
}

}  // namespace ostrel
