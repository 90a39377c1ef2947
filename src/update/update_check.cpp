#include "update/update_check.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "hash/verified_cache.h"
#include "log/run_log.h"
#include "net/source_pool.h"
#include "settings/settings.h"
#include "update/failure_wording.h"
#include "update/manifest.h"
#include "update/mirrors.h"
#include "update/release_sequence.h"
#include "update/signature.h"

namespace fs = std::filesystem;

namespace ostrel {

namespace {

constexpr std::string_view kUnreadable = "the update server sent something unreadable";

// The verified-digest cache of the root, loaded and its files looked up on threads of their own
// while the manifest is fetched and read: on a big installation those lookups are the longest part
// of a warm check, and they need nothing from the manifest. Whatever is left of them once the
// manifest is read is shared with the thread that read it.
class CacheLookAhead {
  public:
    CacheLookAhead(const fs::path& root, const VerifyOptions& verify)
        : root_(root), threads_(verify.threads), wanted_(verify.cache == CacheUse::Trust) {
        if (!wanted_) return;
        try {
            thread_ = std::thread([this] {
                try {
                    cache_.emplace(VerifiedCache::load(root_));
                } catch (const std::exception&) {
                    cache_.reset();  // take() loads it again
                }
                loaded_.store(true);
                loaded_.notify_all();
                if (cache_) cache_->check_identities(threads_, next_, &stop_);
            });
        } catch (const std::system_error&) {
            // take() does the same work itself
        }
    }
    ~CacheLookAhead() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    CacheLookAhead(const CacheLookAhead&) = delete;
    CacheLookAhead& operator=(const CacheLookAhead&) = delete;

    // The cache with its files looked up, or none when the cache is not to be used.
    VerifiedCache* take() {
        if (!wanted_) return nullptr;
        if (thread_.joinable()) {
            loaded_.wait(false);
            if (cache_) cache_->check_identities(1, next_);
            thread_.join();
        }
        if (!cache_) {
            cache_.emplace(VerifiedCache::load(root_));
            cache_->check_identities(threads_);
        }
        return &*cache_;
    }

  private:
    fs::path root_;
    unsigned threads_;
    bool wanted_;
    std::optional<VerifiedCache> cache_;
    std::atomic<bool> loaded_{false};
    std::atomic<std::size_t> next_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Either the manifest or the reason the player is told why there is none.
struct Fetched {
    std::optional<Manifest> manifest;
    std::string reason;
    // The server could not be reached for the manifest at all.
    bool unreachable = false;
};

// ---- Fetching the release: the manifest and, with a release key, its signature ----

constexpr std::string_view kNotSigned = "the release is not signed by its publisher";

// A signature file is a few hundred bytes; this leaves room for a long trusted comment.
constexpr std::size_t kMaxSignatureBytes = 64U * 1024U;

// A body, or why there is none: a request failure is worded for the player, any other failure
// is left empty for the caller to name.
struct Body {
    std::optional<std::string> bytes;
    std::string request_failure;
};

constexpr std::size_t kBodyReserve = std::size_t{8} << 20U;

Body fetch_body(net::HttpClient& client, const std::string& url, const net::Limits& limits,
                std::size_t max_bytes) {
    std::string body;
    // Address space only: pages are touched as the body fills them, so a big manifest is never
    // copied from one doubled buffer to the next.
    body.reserve(std::min(max_bytes, kBodyReserve));
    const net::GetResult result = client.get(
        url, limits,
        [&body, max_bytes](std::span<const std::byte> chunk) {
            // Stop as soon as the body outgrows what it may be, before it is buffered.
            if (chunk.size() > max_bytes - body.size()) return net::BodyControl::Stop;
            body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
            return net::BodyControl::Continue;
        },
        {}, net::Encoding::Any);
    switch (result.kind) {
        case net::GetResult::Kind::RequestFailed:
            runlog::failure("update check", result.error);
            return {std::nullopt, describe_network_failure(result.error)};
        case net::GetResult::Kind::BodyFailed:
        case net::GetResult::Kind::Stopped:
            runlog::failure("update check",
                            result.error.empty() ? url + ": larger than allowed" : result.error);
            return {std::nullopt, {}};
        case net::GetResult::Kind::Complete:
            break;
    }
    return {std::move(body), {}};
}

Fetched read_fetched(const std::string& body) {
    std::optional<Manifest> manifest = read_manifest(body);
    if (!manifest) runlog::failure("update check", "the manifest breaks the reading rules");
    if (!manifest) return {std::nullopt, std::string(kUnreadable)};
    return {std::move(manifest), {}};
}

// With a key, only the bytes that the signature covers are read at all. A publish between the
// two requests can pair an old manifest with the new signature (the publisher puts the signature
// in place first), so a signature that is missing or does not match is fetched once more with
// its manifest before the release is refused.
Fetched fetch_release(const std::string& base_url, const net::Limits& limits,
                      const std::optional<PublicKey>& release_key) {
    net::HttpClient client;
    const std::string manifest_url = join_url(base_url, "downloads/manifest.json");
    for (int attempt = 0;; ++attempt) {
        Body manifest = fetch_body(client, manifest_url, limits, kMaxManifestBytes);
        if (!manifest.bytes) {
            const bool request_failed = !manifest.request_failure.empty();
            return {std::nullopt,
                    request_failed ? std::move(manifest.request_failure) : std::string(kUnreadable),
                    request_failed};
        }
        if (!release_key) return read_fetched(*manifest.bytes);

        const Body signature =
            fetch_body(client, manifest_url + ".minisig", limits, kMaxSignatureBytes);
        const SignatureCheck check =
            signature.bytes ? verify_signature(*release_key, *manifest.bytes, *signature.bytes)
                            : SignatureCheck::Malformed;
        if (check == SignatureCheck::Valid) return read_fetched(*manifest.bytes);
        const bool may_be_a_publish = !signature.bytes || check == SignatureCheck::Mismatch;
        if (attempt > 0 || !may_be_a_publish) return {std::nullopt, std::string(kNotSigned)};
    }
}

// With a key, a signed release may still be one that must not be offered: one older than a
// release this installation already accepted, or one past its expiry. An accepted sequence is
// recorded; failing to record it only weakens the next check, so it does not stop this one.
std::optional<std::string> refuse_or_record(const Manifest& manifest, const InstallPaths& paths) {
    const std::optional<std::uint64_t> stored = stored_release_sequence(paths.root);
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    if (const auto refusal = release_refusal(manifest, stored, now)) return std::string(*refusal);
    if (manifest.sequence && (!stored || *manifest.sequence > *stored)) {
        store_release_sequence(paths.root, *manifest.sequence);
    }
    return std::nullopt;
}

// The update server could not be reached: the mirrors the last accepted manifest named are asked
// for the manifest in turn, which must pass the same signature, sequence and expiry checks.
std::optional<Manifest> ask_mirrors(const InstallPaths& paths, const net::Limits& limits,
                                    const std::optional<PublicKey>& release_key) {
    for (const std::string& mirror : remembered_mirrors(paths.root)) {
        Fetched fetched = fetch_release(mirror, limits, release_key);
        if (fetched.manifest && release_key) {
            if (std::optional<std::string> refusal = refuse_or_record(*fetched.manifest, paths)) {
                fetched = {std::nullopt, *std::move(refusal)};
            }
        }
        if (fetched.manifest) {
            runlog::add("update server unreachable; manifest taken from mirror " +
                        net::source_label(mirror));
            return std::move(fetched.manifest);
        }
        runlog::add("mirror " + net::source_label(mirror) + " gave no manifest: " + fetched.reason);
    }
    return std::nullopt;
}

// Follows symbolic links: a directory counts, a dangling link does not.
bool client_exists(const InstallPaths& paths) {
    std::error_code error;
    return fs::exists(paths.client(), error);
}

void fall_back_offline(LoaderState& state, const InstallPaths& paths, const std::string& reason) {
    if (client_exists(paths)) {
        state.set_status("Offline (" + reason + ") - playing installed version.");
        state.progress.set(1.0F);
        state.set_phase(phase::Ready{.offline = true, .version = "installed"});
        runlog::check_verdict("offline (" + reason + "), playing the installed client");
    } else {
        state.set_status("Can't reach " + std::string(arcade_host()) + ".");
        state.set_phase(phase::Failed{.message = reason});
        runlog::check_verdict("failed: " + reason);
    }
}

// With a cache, digests it holds are taken from it and it is saved afterwards.
bool files_match(const fs::path& install_root, const Channel& build,
                 const std::vector<Channel>& assets, const VerifyOptions& verify,
                 const std::function<VerifiedCache*()>& take_cache) {
    // Every name below the root in one buffer: a check of thousands of files builds no path
    // objects, only the few files that must be read get one.
    constexpr std::string_view kClient = "ostrel-client";
    constexpr std::string_view kAssets = "assets/";
    std::size_t name_bytes = kClient.size();
    for (const Channel& asset : assets) {
        // A name that could leave the assets directory is never joined to the root.
        if (!is_valid_asset_path(asset.file)) return false;
        name_bytes += kAssets.size() + asset.file.size();
    }
    std::string names;
    names.reserve(name_bytes);
    names.append(kClient);
    for (const Channel& asset : assets) names.append(kAssets).append(asset.file);

    std::vector<FileToVerify> files;
    files.reserve(assets.size() + 1);
    const std::string_view all(names);
    std::size_t at = 0;
    files.push_back({all.substr(at, kClient.size()), build.sha256});
    at += kClient.size();
    for (const Channel& asset : assets) {
        const std::size_t length = kAssets.size() + asset.file.size();
        files.push_back({all.substr(at, length), asset.sha256});
        at += length;
    }
    // Taken only now, so that the list above is made while the cache's lookups may still run.
    VerifiedCache* cache = take_cache();
    const bool matches = all_files_match(install_root, files, cache, verify.threads);
    // A cache that cannot be written costs the next start time, never its verdict.
    if (cache != nullptr) cache->save();
    return matches;
}

void give_verdict(const SharedState& state, const InstallPaths& paths,
                  const CheckFollowUp& follow_up, const VerifyOptions& verify,
                  CacheLookAhead& cache, Manifest manifest) {
    const Channel* found = find_platform_build(manifest);
    const std::optional<Channel> build =
        found == nullptr ? std::nullopt : std::optional<Channel>(*found);
    const std::string version = manifest.version;
    const float size_mib = download_size_mib(manifest);

    if (!build) {
        state->manifest.set(std::optional<Manifest>(std::move(manifest)));
        state->set_status("No build published for this platform.");
        state->set_phase(phase::Failed{.message = "no build for this platform"});
        runlog::check_verdict("failed: no build for this platform", version);
        return;
    }

    // The files are compared with this run's manifest before it is stored, so that the asset
    // list of a big release is not copied for the comparison: nothing reads the stored manifest
    // before the verdict below, as no phase before it offers an install.
    const bool matches =
        files_match(paths.root, *build, manifest.assets, verify, [&cache] { return cache.take(); });
    if (follow_up.files_compared) follow_up.files_compared(manifest, *build, matches);
    state->manifest.set(std::optional<Manifest>(std::move(manifest)));

    if (matches) {
        state->set_status("Ready.");
        state->progress.set(1.0F);
        state->set_phase(phase::Ready{.offline = false, .version = version});
        runlog::check_verdict("up to date", version);
    } else if (client_exists(paths)) {
        state->set_status("Update available - v" + version + ".");
        state->set_phase(phase::UpdateAvailable{.version = version, .download_size_mib = size_mib});
        runlog::check_verdict("update available", version);
    } else {
        state->set_status("Ostrel v" + version + " - ready to install.");
        state->set_phase(phase::ReadyToInstall{.version = version, .download_size_mib = size_mib});
        runlog::check_verdict("not installed", version);
    }
    if (follow_up.verdict_given) follow_up.verdict_given(matches);
}

}  // namespace

bool installation_matches(const fs::path& install_root, const Channel& build,
                          const std::vector<Channel>& assets, const VerifyOptions& verify) {
    std::optional<VerifiedCache> cache;
    if (verify.cache == CacheUse::Trust) {
        cache.emplace(VerifiedCache::load(install_root));
        cache->check_identities(verify.threads);
    }
    return files_match(install_root, build, assets, verify,
                       [&cache] { return cache ? &*cache : nullptr; });
}

void check_for_update(const SharedState& state, const std::string& base_url,
                      const fs::path& install_root, const CheckFollowUp& follow_up,
                      const RepaintHandle& repaint, const net::Limits& limits,
                      const std::optional<PublicKey>& release_key, const VerifyOptions& verify) {
    state->set_status("Checking for updates\u2026");
    repaint.request();

    const InstallPaths paths{install_root};
    CacheLookAhead cache(install_root, verify);
    Fetched fetched = fetch_release(base_url, limits, release_key);
    if (fetched.manifest && release_key) {
        if (std::optional<std::string> refusal = refuse_or_record(*fetched.manifest, paths)) {
            fetched = {std::nullopt, *std::move(refusal)};
        }
    }
    if (fetched.unreachable) {
        if (std::optional<Manifest> found = ask_mirrors(paths, limits, release_key)) {
            fetched = {std::move(found), {}};
        }
    }
    if (fetched.manifest) {
        // Only a manifest that passed every check names the mirrors asked next time.
        remember_mirrors(paths.root, fetched.manifest->mirrors);
        give_verdict(state, paths, follow_up, verify, cache, *std::move(fetched.manifest));
    } else {
        fall_back_offline(*state, paths, fetched.reason);
    }

    repaint.request();
}

}  // namespace ostrel
