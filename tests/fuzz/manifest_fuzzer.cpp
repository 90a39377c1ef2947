// Feeds arbitrary bodies to the manifest reader, the way a broken or hostile update server could.
// Besides crashes, leaks and hangs it catches a reader that accepts what is not JSON, and one whose
// result would not read back the same when written out again, or whose way through plain bodies
// disagrees with the general JSON reader.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "update/failure_wording.h"
#include "update/manifest.h"

namespace {

using ostrel::Channel;
using ostrel::Manifest;

nlohmann::json channel_json(const Channel& channel) {
    nlohmann::json json = {
        {"file", channel.file}, {"sha256", channel.sha256}, {"size", channel.size}};
    if (channel.chunks) json["chunks"] = *channel.chunks;
    if (channel.chunks_sha256) json["chunks_sha256"] = *channel.chunks_sha256;
    if (channel.zst) json["zst"] = *channel.zst;
    if (channel.zst_size) json["zst_size"] = *channel.zst_size;
    if (channel.zst_sha256) json["zst_sha256"] = *channel.zst_sha256;
    if (channel.zst_frames) json["zst_frames"] = *channel.zst_frames;
    if (channel.zst_frames_sha256) json["zst_frames_sha256"] = *channel.zst_frames_sha256;
    return json;
}

// RFC 3339 in UTC, which the reader takes back to the same second.
std::string rfc3339(std::int64_t seconds) {
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm parts{};
    if (::gmtime_r(&time, &parts) == nullptr) return "";
    char text[64];
    const int length =
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", parts.tm_year + 1900,
                      parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return length > 0 ? std::string(text, static_cast<std::size_t>(length)) : "";
}

std::string write_back(const Manifest& manifest) {
    nlohmann::json out;
    out["version"] = manifest.version;
    out["channels"] = nlohmann::json::object();
    for (const auto& [platform, build] : manifest.channels) {
        out["channels"][platform] = channel_json(build);
    }
    out["assets"] = nlohmann::json::array();
    for (const Channel& asset : manifest.assets) out["assets"].push_back(channel_json(asset));
    if (manifest.sequence) out["sequence"] = *manifest.sequence;
    if (manifest.expires) out["expires"] = rfc3339(*manifest.expires);
    if (manifest.packs) out["packs"] = *manifest.packs;
    if (manifest.packs_sha256) out["packs_sha256"] = *manifest.packs_sha256;
    if (manifest.zst_packs) out["zst_packs"] = *manifest.zst_packs;
    if (manifest.zst_packs_sha256) out["zst_packs_sha256"] = *manifest.zst_packs_sha256;
    if (manifest.loader) {
        out["loader"] = {{"version", manifest.loader->version},
                         {"file", manifest.loader->build.file},
                         {"sha256", manifest.loader->build.sha256},
                         {"size", manifest.loader->build.size}};
    }
    return out.dump();
}

void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);

    const std::optional<Manifest> manifest = ostrel::read_manifest(body);
    // The faster way through plain bodies never changes what a body reads as.
    require(manifest == ostrel::read_manifest_general(body));
    if (manifest) {
        // The reader is stricter than the JSON grammar, never looser.
        require(nlohmann::json::accept(body));
        const std::optional<Manifest> again = ostrel::read_manifest(write_back(*manifest));
        require(again.has_value() && *again == *manifest);
        (void)ostrel::download_size_mib(*manifest);
        for (const Channel& asset : manifest->assets) {
            const bool valid = ostrel::is_valid_asset_path(asset.file);
            require(!valid ||
                    (asset.file.front() != '/' && asset.file.find('\0') == std::string::npos));
        }
    }

    // The same bytes as an asset name and as a failure text.
    (void)ostrel::is_valid_asset_path(body);
    const std::string_view prefix = ostrel::utf8_prefix(body, 80);
    require(body.starts_with(prefix) && prefix.size() <= 80U * 4U);
    (void)ostrel::describe_network_failure(body);
    return 0;
}
