#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <functional>

#include "harness/captured_frame.h"
#include "state/loader_state.h"

namespace ostrel {

// OSTREL_SHOT_DIR verbatim when present and UTF-8 (the empty text means the working directory).
std::optional<std::string> read_shot_dir();

// `name` inside the harness directory, by the platform's joining rules.
std::filesystem::path harness_file(std::string_view shot_dir, std::string_view name);

// Appends one line to harness.log, opening and closing the file each time so the log is complete
// on disk after every line. Every failure is silent.
void append_harness_log(std::string_view shot_dir, std::string_view message);

// Appends a status line as the window showed it to status.log beside harness.log, which keeps
// its own lines as they are. The caller writes each text once, when it changes.
void append_status_log(std::string_view shot_dir, std::string_view shown);

// Appends the action panel's texts as the window showed them (captions and button labels, " | "
// between them) to panel.log, each time they change.
void append_panel_log(std::string_view shot_dir, std::string_view shown);

// "shot_001.png", "shot_1000.png".
std::string shot_file_name(std::uint32_t number);

// Saves every picture that arrived in this frame as the next numbered PNG and logs each step. A
// failed save keeps its number.
void handle_screenshot_events(std::string_view shot_dir, const std::vector<CapturedFrame>& frames,
                              std::uint32_t& shot_count);

// Asks for a picture through `capture` when more than 500 ms have passed since the last request.
void request_screenshot(std::string_view shot_dir, Instant& last_shot_request, Instant now,
                        const std::function<void()>& capture);

}  // namespace ostrel
