#include "install/check_and_install.h"

#include <thread>
#include <utility>

#include "install/leftovers.h"
#include "install/self_update.h"
#include "update/object_layout.h"

namespace fs = std::filesystem;

namespace ostrel {

void start_update_check(SharedState state, std::string base_url, fs::path install_root,
                        RepaintHandle repaint, AutoInstall auto_install) {
    std::thread([state = std::move(state), base_url = std::move(base_url),
                 install_root = std::move(install_root), repaint = std::move(repaint),
                 auto_install] {
        run_update_check(state, base_url, install_root, auto_install, repaint);
    }).detach();
}

void run_update_check(const SharedState& state, const std::string& base_url,
                      const fs::path& install_root, AutoInstall auto_install,
                      const RepaintHandle& repaint, const net::Limits& limits,
                      const std::optional<PublicKey>& release_key, const VerifyOptions& verify,
                      const JobSettings& jobs) {
    // Made while the files are left alone, started once the verdict is shown.
    std::optional<InstallJob> install;
    std::optional<SelfUpdateJob> loader_update;

    CheckFollowUp follow_up;
    follow_up.files_compared = [&](const Manifest& manifest, const Channel& build, bool matches) {
        // Before any run can start: a new run's files are its own.
        sweep_interrupted_install(install_root, manifest.assets, matches);
        if (!matches && auto_install == AutoInstall::Yes) {
            install.emplace(make_install_job(manifest, build, base_url, install_root, jobs));
        }
        if (wants_self_update(manifest)) {
            loader_update.emplace();
            loader_update->base_url = base_url;
            loader_update->loader = *manifest.loader;
            loader_update->objects = objects_published(manifest);
            loader_update->install_root = install_root;
            loader_update->transfers = transfers_from(jobs.transfers);
        }
    };
    follow_up.verdict_given = [&](bool) {
        if (install) {
            // A cancel pressed while an earlier check was failing belongs to no run; left set,
            // it would stop this one before its first chunk.
            state->cancel_requested.store(false);
            spawn_install(state, *std::move(install), repaint);
        }
        // Started after any install run of this verdict has claimed the files, so that it waits
        // for that run: the client is never kept waiting for the launcher's own build.
        if (loader_update && !state->loader_update_started.exchange(true)) {
            start_self_update(state, *std::move(loader_update));
        }
    };
    check_for_update(state, base_url, install_root, follow_up, repaint, limits, release_key,
                     verify);
}

}  // namespace ostrel
