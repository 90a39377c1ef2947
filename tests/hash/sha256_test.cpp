#include "hash/sha256.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "support/test_server.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(FileSha256, has_a_digest_for_regular_files_only) {
    testing::TempDir dir;
    const fs::path root = dir.path();
    testing::write_file((root / "file").string(), "abc");
    fs::create_directory(root / "directory");
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0644), 0);
    fs::create_symlink("/dev/zero", root / "device");  // would read without end
    fs::create_symlink("file", root / "link");

    struct Case {
        const char* name;
        std::optional<std::string> digest;
    };
    for (const Case& c : {
             Case{"file", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
             Case{"link", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
             Case{"missing", std::nullopt},
             Case{"directory", std::nullopt},
             Case{"fifo", std::nullopt},
             Case{"device", std::nullopt},
         }) {
        SCOPED_TRACE(c.name);
        const fs::path path = root / c.name;
        // A hang must fail the test rather than stall the suite, so the digest is taken on a
        // thread of its own that is let go if it never returns.
        auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
        std::future<std::optional<std::string>> digest = promise->get_future();
        std::thread([promise, path] { promise->set_value(file_sha256(path)); }).detach();
        if (digest.wait_for(60s) != std::future_status::ready) {
            ADD_FAILURE() << "file_sha256 never returned";
            // A FIFO's blocked reader is released by a writer.
            const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0) ::close(writer);
            continue;
        }
        EXPECT_EQ(digest.get(), c.digest);
    }
}

}  // namespace
}  // namespace ostrel
