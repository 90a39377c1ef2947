#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace ostrel {

// Where the desktop entry starts a launcher whose own path the entry cannot carry: a symbolic
// link to it, below HOME.
inline constexpr const char* kStableLinkPath = ".local/bin/ostrel-loader";

// The seven lines of ostrel.desktop for a program path; nothing for a path with a control
// character, which the entry cannot hold without gaining lines.
std::optional<std::string> desktop_entry_text(const std::filesystem::path& program);

// Writes $HOME/.local/share/applications/ostrel.desktop and makes it the handler of ostrel://
// links. A program path with '%', a control character or bytes that are not UTF-8 is registered
// through the link at $HOME/kStableLinkPath. Every failure is silent, except that a path the
// entry cannot hold at all is refused with one line on stderr.
void register_desktop_entry(const std::filesystem::path& program);

// Opens the arcade page in the browser and ends the process with status 0.
[[noreturn]] void browse_arcade();

// Starts this program again with --browse and ends the process with status 0.
[[noreturn]] void relaunch_for_browse();

}  // namespace ostrel
