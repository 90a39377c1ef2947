#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string_view>

#include "update/manifest.h"

namespace ostrel {

// The highest release sequence this installation accepted, kept in `<root>/release-sequence`;
// nullopt when none was recorded or the file is unreadable.
std::optional<std::uint64_t> stored_release_sequence(const std::filesystem::path& install_root);

// Replaces the record through a temporary file and a rename, so a crash leaves the old number or
// the new one. False when it could not be written.
bool store_release_sequence(const std::filesystem::path& install_root, std::uint64_t sequence);

// Why a signed manifest may not be offered, or nullopt when it may: a sequence below `stored`
// ("this release is older than the installed one") or an `expires` not after `now` ("the release
// has expired"). A manifest without a sequence counts as older than any recorded one.
std::optional<std::string_view> release_refusal(const Manifest& manifest,
                                                std::optional<std::uint64_t> stored,
                                                std::int64_t now);

}  // namespace ostrel
