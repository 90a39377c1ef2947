#pragma once

#include <filesystem>
#include <string>

namespace ostrel {

// The seven lines of ostrel.desktop for a program path.
std::string desktop_entry_text(const std::filesystem::path& program);

// Writes $HOME/.local/share/applications/ostrel.desktop and makes it the handler of ostrel://
// links. Every failure is silent.
void register_desktop_entry(const std::filesystem::path& program);

// Opens the arcade page in the browser and ends the process with status 0.
[[noreturn]] void browse_arcade();

// Starts this program again with --browse and ends the process with status 0.
[[noreturn]] void relaunch_for_browse();

}  // namespace ostrel
