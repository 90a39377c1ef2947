#pragma once

// What the files of the release history share among themselves: history.cpp (its entries and the
// store), history_live.cpp (a release made live), history_settle.cpp (the directory taken over
// for a command), history_rollback.cpp and history_prune.cpp. Not for use outside them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "history.h"

namespace ostrel::publish {

inline constexpr const char* kManifest = "manifest.json";
inline constexpr const char* kSignature = "manifest.json.minisig";

// Reads a file a release names from its tree at `root`, if it holds the bytes named.
IndexReader reader_in(const std::filesystem::path& root);
IndexReader reader_in_store(const Layout& layout);

[[noreturn]] void throw_errno(const char* what, const std::filesystem::path& path, int error);

std::optional<std::uint64_t> parse_sequence(std::string_view text);

// Hard-links `from` at `to`, replacing whatever `to` was, through a temporary name so that `to`
// never goes missing. A file system without hard links gets a copy.
void link_over(const std::filesystem::path& from, const std::filesystem::path& to);

// Puts a tree's file into the store: its bytes become the stored object, or it becomes a link to
// the object already there.
void store_file(const Layout& layout, const std::filesystem::path& file, const std::string& sha256);

// Points `downloads` at the tree of `sequence` in one rename.
void switch_downloads(const Layout& layout, std::uint64_t sequence);

// The sequence of the tree `downloads` points at, if it points at one.
std::optional<std::uint64_t> live_tree(const Layout& layout);

// Writes the history entry of `sequence` from the manifest (and signature) in `tree`, whole or
// not at all.
void record_in_history(const Layout& layout, std::uint64_t sequence,
                       const std::filesystem::path& tree);

// Removes every tree but the live one and `previous`, the one live until the switch.
void remove_old_trees(const Layout& layout, std::uint64_t live,
                      std::optional<std::uint64_t> previous);

// A release laid out by an older publisher straight into a `downloads` directory joins the
// history before that directory goes.
void adopt_release_in_place(const Layout& layout);

// Brings the history in line with what is served, after a command that was killed. Run under the
// lock.
void settle(const Layout& layout);

// The problem and the usage on standard error; the exit status of a command given wrongly.
int command_usage(const char* usage, const std::string& problem);

}  // namespace ostrel::publish
