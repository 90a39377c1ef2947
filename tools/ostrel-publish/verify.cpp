#include "verify.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "hash/sha256.h"
#include "net/http.h"
#include "update/manifest.h"

namespace fs = std::filesystem;

namespace ostrel::publish {

namespace {

// One file the manifest names: how the launcher reaches it below downloads/, and what it must be.
struct Expected {
    std::string name;  // "ostrel-client-2.3.0" for a build, "assets/{file}" for an asset
    std::string path;  // below {source}/downloads/
    std::string sha256;
    std::uint64_t size = 0;
};

bool is_url(std::string_view source) {
    return source.starts_with("http://") || source.starts_with("https://");
}

std::string size_problem(const Expected& file, std::uint64_t got) {
    return file.name + ": " + std::to_string(got) + " bytes, the manifest says " +
           std::to_string(file.size);
}

std::string digest_problem(const Expected& file, const std::string& got) {
    return file.name + ": SHA-256 " + got + ", the manifest says " + to_lower_ascii(file.sha256);
}

std::optional<std::string> check_served(net::HttpClient& http, const std::string& base,
                                        const Expected& file) {
    Sha256 digest;
    std::uint64_t got = 0;
    bool too_long = false;
    const net::GetResult result = http.get(base + "/downloads/" + file.path, net::Limits{},
                                           [&](std::span<const std::byte> chunk) {
                                               got += chunk.size();
                                               // A body longer than promised is wrong whatever
                                               // follows; no need to take it all.
                                               if (got > file.size) {
                                                   too_long = true;
                                                   return net::BodyControl::Stop;
                                               }
                                               digest.update(chunk);
                                               return net::BodyControl::Continue;
                                           });
    if (too_long) {
        return file.name + ": more than the " + std::to_string(file.size) +
               " bytes the manifest says";
    }
    if (result.kind != net::GetResult::Kind::Complete) return file.name + ": " + result.error;
    if (got != file.size) return size_problem(file, got);
    const std::string hex = digest.finish_hex();
    if (hex != to_lower_ascii(file.sha256)) return digest_problem(file, hex);
    return std::nullopt;
}

std::optional<std::string> check_published(const fs::path& downloads, const Expected& file) {
    const fs::path path = downloads / file.path;
    std::error_code error;
    const std::uint64_t got = fs::file_size(path, error);
    if (error) return file.name + ": " + error.message();
    if (got != file.size) return size_problem(file, got);
    const std::optional<std::string> hex = file_sha256(path);
    if (!hex) return file.name + ": cannot be read";
    if (*hex != to_lower_ascii(file.sha256)) return digest_problem(file, *hex);
    return std::nullopt;
}

// The manifest's body, or the problem line that says why there is none.
struct ManifestBody {
    std::optional<std::string> body;
    std::string problem;
};

ManifestBody fetch_manifest(const std::string& source) {
    std::string body;
    if (is_url(source)) {
        net::HttpClient http;
        const net::GetResult result =
            http.get(source + "/downloads/manifest.json", net::Limits{},
                     [&body](std::span<const std::byte> chunk) {
                         if (chunk.size() > kMaxManifestBytes - body.size()) {
                             return net::BodyControl::Stop;
                         }
                         body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
                         return net::BodyControl::Continue;
                     });
        if (result.kind == net::GetResult::Kind::Stopped) {
            return {std::nullopt, "manifest.json: larger than any manifest may be"};
        }
        if (result.kind != net::GetResult::Kind::Complete) {
            return {std::nullopt, "manifest.json: " + result.error};
        }
        return {std::move(body), {}};
    }
    const fs::path path = fs::path(source) / "downloads/manifest.json";
    std::ifstream in(path, std::ios::binary);
    if (!in) return {std::nullopt, "manifest.json: cannot be read at " + path.string()};
    body.assign(std::istreambuf_iterator<char>(in), {});
    return {std::move(body), {}};
}

}  // namespace

VerifyReport verify_release(const std::string& source, std::size_t jobs) {
    VerifyReport report;
    ManifestBody fetched = fetch_manifest(source);
    if (!fetched.body) {
        report.problems.push_back(std::move(fetched.problem));
        return report;
    }
    const std::optional<Manifest> manifest = read_manifest(*fetched.body);
    if (!manifest) {
        report.problems.emplace_back("manifest.json: the launcher cannot read it");
        return report;
    }
    report.version = manifest->version;
    if (find_platform_build(*manifest) == nullptr) {
        report.problems.push_back("manifest.json: no " + std::string(kPlatform) + " build");
    }

    std::vector<Expected> files;
    // Platforms in byte order, so two runs print their problems alike.
    const std::map<std::string, Channel> builds(manifest->channels.begin(),
                                                manifest->channels.end());
    for (const auto& [platform, build] : builds) {
        files.push_back({build.file, build.file, build.sha256, build.size});
    }
    for (const Channel& asset : manifest->assets) {
        if (!is_valid_asset_path(asset.file)) {
            report.problems.push_back("assets/" + asset.file +
                                      ": the launcher refuses this asset path");
            continue;
        }
        files.push_back({"assets/" + asset.file, "assets/" + asset.file, asset.sha256, asset.size});
    }

    std::vector<std::optional<std::string>> found(files.size());
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        std::optional<net::HttpClient> http;
        if (is_url(source)) http.emplace();
        for (std::size_t i = next++; i < files.size(); i = next++) {
            found[i] = http ? check_served(*http, source, files[i])
                            : check_published(fs::path(source) / "downloads", files[i]);
        }
    };
    std::vector<std::thread> workers;
    const std::size_t count =
        std::clamp<std::size_t>(jobs, 1, std::max<std::size_t>(files.size(), 1));
    for (std::size_t i = 0; i < count; ++i) workers.emplace_back(work);
    for (std::thread& worker : workers) worker.join();

    report.files_checked = files.size();
    for (std::optional<std::string>& problem : found) {
        if (problem) report.problems.push_back(std::move(*problem));
    }
    return report;
}

int verify_main(int argc, const char* const* argv) {
    if (argc != 1 || argv[0][0] == '\0') {
        std::fputs("usage: ostrel-publish verify URL|DIR\n", stderr);
        return 2;
    }
    net::global_init();
    const VerifyReport report = verify_release(argv[0]);
    for (const std::string& problem : report.problems) std::printf("%s\n", problem.c_str());
    if (!report.problems.empty()) {
        std::fprintf(stderr, "ostrel-publish: %zu problem%s in %s\n", report.problems.size(),
                     report.problems.size() == 1 ? "" : "s", argv[0]);
        return 1;
    }
    std::printf("ostrel-publish: v%s: all %zu files served right\n", report.version.c_str(),
                report.files_checked);
    return 0;
}

}  // namespace ostrel::publish
