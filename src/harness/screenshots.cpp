/*
 * Saves window pictures as numbered PNG files and keeps the harness's text logs in the same
 * directory. request_screenshot limits how often a picture is asked for and calls the given
 * `capture`; the finished pictures come in later through handle_screenshot_events, which checks,
 * numbers, encodes and logs them. The caller owns both the time of the last request and the
 * picture counter, and passes them in by reference.
 */
#include "harness/screenshots.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <memory>

#include "install/os_error.h"
#include "settings/file_io.h"
#include "settings/settings.h"

#include <stb_image_write.h>

namespace ostrel {

namespace {

// Closes the file on the early returns of write_png, where the result of fclose no longer matters.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

struct PngSink {
    std::FILE* file = nullptr;
    int error = 0;  // the first write error, errno
};

// The encoder's callback has no return value, so a failure is kept in the sink for write_png to
// look at afterwards. Once one write has failed the remaining chunks are skipped, which preserves
// the first error.
void write_png_bytes(void* context, void* data, int size) {
    auto* sink = static_cast<PngSink*>(context);
    if (sink->error != 0 || size <= 0) return;
    if (std::fwrite(data, 1, static_cast<std::size_t>(size), sink->file) !=
        static_cast<std::size_t>(size)) {
        sink->error = errno != 0 ? errno : EIO;
    }
}

// Empty on success, else the text for "save failed: {}".
std::string write_png(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                      const std::uint8_t* rgba) {
    // The encoder takes int sizes and a row stride of width * 4, so the width may be at most
    // INT_MAX / 4 for that product to fit.
    if (width == 0 || height == 0 || width > INT_MAX / 4 || height > INT_MAX) {
        return "the PNG encoder cannot store a " + std::to_string(width) + "x" +
               std::to_string(height) + " image";
    }
    // Cleared so that a value left by an earlier call is not reported as the cause of a short
    // write; if errno is still 0 then, EIO stands in.
    errno = 0;
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "wbe"));
    if (!file) return os_error_text(errno);
    PngSink sink{file.get(), 0};
    const int w = static_cast<int>(width);
    const int h = static_cast<int>(height);
    if (stbi_write_png_to_func(write_png_bytes, &sink, w, h, 4, rgba, w * 4) == 0) {
        return "the PNG encoder failed";
    }
    if (sink.error != 0) return os_error_text(sink.error);
    errno = 0;
    // fclose flushes what stdio still buffers, so a full disk may show up only here. release()
    // gives up ownership first, otherwise the deleter would close the file a second time.
    if (std::fclose(file.release()) != 0) return os_error_text(errno != 0 ? errno : EIO);
    return {};
}

}  // namespace

std::optional<std::string> read_shot_dir() {
    return env_utf8("OSTREL_SHOT_DIR");
}

// An absolute `name` replaces the directory altogether, and an empty directory leaves `name`
// relative to the working directory.
std::filesystem::path harness_file(std::string_view shot_dir, std::string_view name) {
    return std::filesystem::path(shot_dir) / std::filesystem::path(name);
}

namespace {

void append_line(const std::filesystem::path& path, std::string_view message) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return;
    std::string line(message);
    // The line break joins the message in one buffer, so that with O_APPEND both normally reach
    // the file in a single write.
    line.push_back('\n');
    write_all(fd, line.data(), line.size());  // a failed line is lost quietly, as any log line
    ::close(fd);
}

}  // namespace

void append_harness_log(std::string_view shot_dir, std::string_view message) {
    append_line(harness_file(shot_dir, "harness.log"), message);
}

void append_status_log(std::string_view shot_dir, std::string_view shown) {
    append_line(harness_file(shot_dir, "status.log"), shown);
}

void append_panel_log(std::string_view shot_dir, std::string_view shown) {
    append_line(harness_file(shot_dir, "panel.log"), shown);
}

std::string shot_file_name(std::uint32_t number) {
    // The longest name has 5 + 10 + 4 characters and the terminator, 20 bytes in all, so it is not
    // cut off.
    char name[32];
    std::snprintf(name, sizeof name, "shot_%03u.png", number);
    return name;
}

void handle_screenshot_events(std::string_view shot_dir, const std::vector<CapturedFrame>& frames,
                              std::uint32_t& shot_count) {
    for (const CapturedFrame& frame : frames) {
        append_harness_log(shot_dir, std::string("event: screenshot ")
                                         .append(std::to_string(frame.width))
                                         .append("x")
                                         .append(std::to_string(frame.height)));
        const std::uint64_t row_bytes = std::uint64_t{frame.width} * 4U;
        // A row fits easily in 64 bits, but row times height may not, so the limit is tested by
        // division before multiplying. An 800x600 picture has rows of 3200 bytes and needs
        // 1,920,000; a longer buffer is accepted too. A picture of zero height passes here and is
        // refused by write_png.
        const bool overflows = frame.height != 0 && row_bytes > UINT64_MAX / frame.height;
        if (overflows || row_bytes * frame.height > frame.rgba.size()) {
            append_harness_log(shot_dir, "from_raw returned None");
            continue;
        }
        // Counted only after the size check, so a picture with too few bytes leaves no gap in the
        // numbering.
        ++shot_count;
        const std::filesystem::path path = harness_file(shot_dir, shot_file_name(shot_count));
        const std::string error = write_png(path, frame.width, frame.height, frame.rgba.data());
        if (error.empty()) {
            append_harness_log(shot_dir, std::string("saved ").append(path.string()));
        } else {
            append_harness_log(shot_dir, std::string("save failed: ").append(error));
        }
    }
}

void request_screenshot(std::string_view shot_dir, Instant& last_shot_request, Instant now,
                        const std::function<void()>& capture) {
    // At exactly 500 ms the request is still held back. Held-back calls leave last_shot_request
    // alone, so frequent calling does not postpone the next picture.
    if (now - last_shot_request <= std::chrono::milliseconds(500)) return;
    last_shot_request = now;
    append_harness_log(shot_dir, "requesting screenshot");
    capture();
}

}  // namespace ostrel
