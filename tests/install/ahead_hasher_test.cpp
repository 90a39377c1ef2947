// The helper that reads an installation's assets while the transfers of an install run go on.

#include "install/ahead_hasher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "support/test_server.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(AheadHasher, reads_every_file_and_tells_what_each_holds) {
    testing::TempDir dir;
    const fs::path base = dir.path();
    testing::write_file((base / "first.pak").string(), "first");
    testing::write_file((base / "empty.pak").string(), "");
    fs::create_directories(base / "a-directory");
    ASSERT_EQ(::mkfifo((base / "a-pipe").c_str(), 0600), 0);
    testing::write_file((base / "last.pak").string(), std::string(200 * 1024, 'z'));
    struct Case {
        std::string name;
        std::optional<std::string> content;  // nothing: unreadable as a file
    };
    const std::vector<Case> cases{
        {"first.pak", "first"},
        {"missing.pak", std::nullopt},
        {"empty.pak", ""},
        {"a-directory", std::nullopt},
        {"a-pipe", std::nullopt},  // never waited for
        {"last.pak", std::string(200 * 1024, 'z')},
    };
    std::vector<fs::path> files;
    for (const Case& c : cases) files.push_back(base / c.name);

    std::mutex mutex;
    std::condition_variable told;
    int calls = 0;
    AheadHasher hasher(files, [&] {
        std::lock_guard lock(mutex);
        ++calls;
        told.notify_all();
    });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(
            told.wait_for(lock, 20s, [&] { return calls == static_cast<int>(cases.size()); }));
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const auto result = hasher.result(i);
        ASSERT_TRUE(result.has_value()) << "told about every file, yet this one is not in";
        ASSERT_EQ(result->has_value(), cases[i].content.has_value());
        if (cases[i].content) {
            EXPECT_EQ((*result)->sha256, testing::sha256_hex(*cases[i].content));
            EXPECT_TRUE((*result)->steady);
        }
    }
    EXPECT_FALSE(hasher.result(cases.size()).has_value());
}

}  // namespace
}  // namespace ostrel
