// Screenshots and the run log, driven with frames made by hand: numbering, the five log lines,
// the PNG written, and the directory left alone when it is missing.

#include "harness/screenshots.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "window/images.h"

namespace fs = std::filesystem;

namespace ostrel {
namespace {

// Counts the pictures asked for.
struct RecordingCapture {
    int captures = 0;
    std::function<void()> capture() {
        // The callback holds a pointer to this object, which must outlive it and stay in place for
        // the count to be seen.
        return [this] { ++captures; };
    }
};

// The byte count is independent of the size, so a test can build a frame with too few or too many
// bytes.
CapturedFrame frame(std::uint32_t width, std::uint32_t height, std::size_t bytes) {
    CapturedFrame f;
    f.width = width;
    f.height = height;
    f.rgba.resize(bytes);
    // Values wrap at 256 but are all different within a 24-byte picture (0, 7, ... 161), so
    // swapped channels or rows would show.
    for (std::size_t i = 0; i < bytes; ++i) f.rgba[i] = static_cast<std::uint8_t>(i * 7);
    return f;
}

// A file that cannot be opened reads as an empty string.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class ScreenshotTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test processes running side by side apart; anything left under the
        // same name is cleared first.
        dir = fs::temp_directory_path() / ("ostrel-shots-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string log() const { return read_text(dir / "harness.log"); }
    fs::path dir;
};

TEST_F(ScreenshotTest, numbers_files_logs_each_step_and_keeps_the_number_of_a_failed_save) {
    // A directory where the second picture would go makes its save fail.
    fs::create_directory(dir / "shot_002.png");
    std::uint32_t count = 0;
    // A 3x2 picture needs 3 x 2 x 4 = 24 bytes. The first frame takes number 1, the second takes 2
    // although its save fails, the 23-byte one takes none, and the 30-byte one gets 3.
    handle_screenshot_events(
        dir.string(), {frame(3, 2, 24), frame(3, 2, 24), frame(3, 2, 23), frame(3, 2, 30)}, count);
    EXPECT_EQ(count, 3U);
    const std::string d = dir.string();
    EXPECT_EQ(log(), "event: screenshot 3x2\nsaved " + d + "/shot_001.png\n" +
                         "event: screenshot 3x2\nsave failed: Is a directory (os error 21)\n" +
                         "event: screenshot 3x2\nfrom_raw returned None\n" +
                         "event: screenshot 3x2\nsaved " + d + "/shot_003.png\n");

    // The file holds the delivered bytes unchanged; extra bytes past width x height are unused.
    const std::string png = read_text(dir / "shot_003.png");
    // Decoded before comparing, since the compressed bytes of a PNG depend on the encoder.
    const auto image =
        decode_png_rgba({reinterpret_cast<const unsigned char*>(png.data()), png.size()});
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->width, 3);
    EXPECT_EQ(image->height, 2);
    // The pattern depends on the index alone, so these 24 bytes equal the first 24 of the 30-byte
    // frame.
    const CapturedFrame expected = frame(3, 2, 24);
    EXPECT_EQ(image->pixels, expected.rgba);
}

TEST_F(ScreenshotTest, names_pad_to_three_digits_and_grow_past_them) {
    EXPECT_EQ(shot_file_name(1), "shot_001.png");
    EXPECT_EQ(shot_file_name(999), "shot_999.png");
    // Three digits are a minimum width: nothing is cut off or wrapped.
    EXPECT_EQ(shot_file_name(1000), "shot_1000.png");
}

TEST_F(ScreenshotTest, a_size_that_overflows_is_skipped_not_saved) {
    std::uint32_t count = 0;
    // In 32-bit arithmetic width x height x 4 would wrap to 4, which 16 bytes would satisfy. The
    // true product, near 2^66, does not fit 64 bits either.
    handle_screenshot_events(dir.string(), {frame(0xFFFFFFFFU, 0xFFFFFFFFU, 16)}, count);
    EXPECT_EQ(count, 0U);
    EXPECT_EQ(log(), "event: screenshot 4294967295x4294967295\nfrom_raw returned None\n");
}

TEST_F(ScreenshotTest, requests_only_after_more_than_half_a_second) {
    RecordingCapture toolkit;
    const Instant start = Clock::now();
    Instant last = start;
    // Exactly 500 ms is not enough. This call must also leave the last time alone, or the one at
    // 501 ms would come just 1 ms after it and be refused.
    request_screenshot(dir.string(), last, start + std::chrono::milliseconds(500),
                       toolkit.capture());
    EXPECT_EQ(toolkit.captures, 0);
    EXPECT_FALSE(fs::exists(dir / "harness.log"));
    const Instant later = start + std::chrono::milliseconds(501);
    request_screenshot(dir.string(), last, later, toolkit.capture());
    EXPECT_EQ(toolkit.captures, 1);
    // The next wait is counted from this request.
    EXPECT_EQ(last, later);
    EXPECT_EQ(log(), "requesting screenshot\n");
}

TEST_F(ScreenshotTest, an_existing_log_keeps_its_lines) {
    // The temporary stream closes at the end of the statement, so its line is in the file before
    // the append.
    std::ofstream(dir / "harness.log") << "from an earlier run\n";
    append_harness_log(dir.string() + "/", "requesting screenshot");
    EXPECT_EQ(log(), "from an earlier run\nrequesting screenshot\n");
}

TEST_F(ScreenshotTest, a_missing_directory_is_never_created) {
    const fs::path missing = dir / "missing";
    RecordingCapture toolkit;
    // A second back, so the request is already due.
    Instant last = Clock::now() - std::chrono::seconds(1);
    request_screenshot(missing.string(), last, Clock::now(), toolkit.capture());
    std::uint32_t count = 0;
    handle_screenshot_events(missing.string(), {frame(1, 1, 4)}, count);
    // A log that cannot be written does not hold back the capture.
    EXPECT_EQ(toolkit.captures, 1);
    EXPECT_FALSE(fs::exists(missing));
    EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(ScreenshotTest, an_empty_directory_means_the_working_directory) {
    // The working directory belongs to the whole process, so it is put back before the checks and
    // before TearDown deletes the directory.
    const fs::path previous = fs::current_path();
    fs::current_path(dir);
    std::uint32_t count = 0;
    handle_screenshot_events("", {frame(1, 1, 4)}, count);
    fs::current_path(previous);
    EXPECT_TRUE(fs::exists(dir / "shot_001.png"));
    // The name has no leading slash; joining "" and the name with one would point at the
    // filesystem root.
    EXPECT_EQ(log(), "event: screenshot 1x1\nsaved shot_001.png\n");
}

}  // namespace
}  // namespace ostrel
