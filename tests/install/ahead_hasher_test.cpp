// The helper that reads an installation's assets while the transfers of an install run go on.

#include "install/ahead_hasher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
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
    std::vector<std::string> names;
    for (const Case& c : cases) names.push_back(c.name);

    std::mutex mutex;
    std::condition_variable told;
    int calls = 0;
    // Two results ahead at most, so the hasher has to wait for the taking as well.
    AheadHasher hasher(
        base, names.size(), [&](std::size_t i) { return std::string_view(names[i]); },
        [&] {
            std::lock_guard lock(mutex);
            ++calls;
            told.notify_all();
        },
        2);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_FALSE(hasher.take(i + 1).has_value()) << "taken out of order";
        std::optional<std::optional<HashedFile>> result;
        for (;;) {
            int seen = 0;
            {
                std::lock_guard lock(mutex);
                seen = calls;
            }
            result = hasher.take(i);
            if (result) break;
            // Missing when asked for, so its arrival must be told.
            std::unique_lock lock(mutex);
            ASSERT_TRUE(told.wait_for(lock, 60s, [&] { return calls > seen; }))
                << "a result that was waited for came untold";
        }
        ASSERT_EQ(result->has_value(), cases[i].content.has_value());
        if (cases[i].content) {
            EXPECT_EQ((*result)->sha256, testing::sha256_hex(*cases[i].content));
            EXPECT_TRUE((*result)->steady);
        }
    }
    EXPECT_FALSE(hasher.take(cases.size()).has_value());
}

TEST(AheadHasher, stops_at_once_when_nothing_is_taken) {
    testing::TempDir dir;
    const fs::path base = dir.path();
    const std::vector<std::string> names(1000, "file.pak");
    testing::write_file((base / "file.pak").string(), "content");
    {
        // Nobody takes the results: the hasher fills its few places, then waits to be ended.
        AheadHasher hasher(
            base, names.size(), [&](std::size_t i) { return std::string_view(names[i]); }, {}, 4);
    }
    AheadHasher hasher(
        base, names.size(), [&](std::size_t i) { return std::string_view(names[i]); }, {}, 4);
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::optional<std::optional<HashedFile>> result;
        while (!(result = hasher.take(i))) std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(result->has_value()) << i;
        EXPECT_EQ((*result)->sha256, testing::sha256_hex("content"));
    }
}

}  // namespace
}  // namespace ostrel
