#pragma once

// Shared pieces of the installer tests: a repainter that records what the window would have
// drawn, and release files served by the loopback test server.

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "install/scratch.h"
#include "log/run_log.h"
#include "state/loader_state.h"
#include "support/test_server.h"
#include "update/manifest.h"

namespace ostrel::install_testing {

// The process's run log opens once, on the first test of the program that opens one; other
// tests here open the same file, so whichever comes first, the log is this one. Each test reads
// what was added to it since the test began.
inline const std::filesystem::path& run_log() {
    static const std::filesystem::path path = [] {
        std::filesystem::path log =
            std::filesystem::path(OSTREL_BINARY_DIR) / "install_tests-run.log";
        runlog::open(log);
        return log;
    }();
    return path;
}

inline std::uintmax_t run_log_size() {
    runlog::flush(std::chrono::seconds(5));
    std::error_code missing;
    const std::uintmax_t size = std::filesystem::file_size(run_log(), missing);
    return missing ? 0 : size;
}

// What the run log gained since it held `start` bytes.
inline std::string run_log_since(std::uintmax_t start) {
    runlog::flush(std::chrono::seconds(5));
    const std::string text = testing::read_file(run_log());
    return text.substr(std::min<std::size_t>(start, text.size()));
}

// Counts repaint requests and notes the progress each one would show.
class RecordingRepainter : public Repainter {
  public:
    explicit RecordingRepainter(std::weak_ptr<LoaderState> state) : state_(std::move(state)) {}

    void request_repaint() noexcept override {
        const auto state = state_.lock();
        const float progress = state ? state->progress.get() : -2.0F;
        std::lock_guard lock(mutex_);
        seen_.push_back(progress);
    }

    std::vector<float> progress_seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return seen_.size();
    }

  private:
    std::weak_ptr<LoaderState> state_;
    mutable std::mutex mutex_;
    std::vector<float> seen_;
};

// Notes the status line at every repaint, as the window would have painted it.
class StatusRecorder : public Repainter {
  public:
    explicit StatusRecorder(std::weak_ptr<LoaderState> state) : state_(std::move(state)) {}
    void request_repaint() noexcept override {
        const auto state = state_.lock();
        if (!state) return;
        const std::lock_guard lock(mutex_);
        seen_.push_back(state->status.get());
    }
    std::vector<std::string> seen() const {
        const std::lock_guard lock(mutex_);
        return seen_;
    }

  private:
    std::weak_ptr<LoaderState> state_;
    mutable std::mutex mutex_;
    std::vector<std::string> seen_;
};

inline Channel channel_for(std::string file, const std::string& content) {
    return Channel{std::move(file), testing::sha256_hex(content), content.size()};
}

// The Range header of a request, "-" where there was none.
inline std::string range_header(const testing::Request& request) {
    const auto range = request.headers.find("range");
    return range == request.headers.end() ? "-" : range->second;
}

inline unsigned permission_bits(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777U;
}

inline bool present(const std::filesystem::path& path) {
    std::error_code ignored;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ignored));
}

// Every name under `dir`, relative and sorted, to show exactly what a run left behind; the
// launcher's own bookkeeping in `.ostrel` (what it verified) is left out, except the files in its
// scratch directory (temporary files, backups, resume records).
inline std::vector<std::string> tree(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    std::error_code ignored;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        if (it->path().filename() == ".ostrel") {
            it.disable_recursion_pending();
            for (auto scratch = std::filesystem::directory_iterator(scratch_dir(dir), ignored);
                 scratch != std::filesystem::directory_iterator(); scratch.increment(ignored)) {
                names.push_back(std::filesystem::relative(scratch->path(), dir).string());
            }
            continue;
        }
        names.push_back(std::filesystem::relative(it->path(), dir).string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The scratch names of `file` (as below the root: "ostrel-client", "assets/x") in `root`.
inline ScratchNames scratch_of(const std::filesystem::path& root, const std::string& file) {
    return scratch_names(root, root / file);
}

// The same, relative to the root, as tree() lists them.
inline std::string scratch_name(const std::string& file, std::string_view kind) {
    const std::string key = scratch_key("/r", std::filesystem::path("/r") / file);
    return ".ostrel/tmp/" + key + "." + std::string(kind);
}

// Bytes that differ from one release to the next (by seed) and along the file.
inline std::string filler(char seed, std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>(static_cast<unsigned char>(seed) + i * 7U + (i >> 9U));
    }
    return bytes;
}

}  // namespace ostrel::install_testing
