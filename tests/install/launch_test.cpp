#include "install/launch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "support/child.h"
#include "support/test_server.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The arguments a stand-in client recorded, once it has finished writing them.
std::optional<std::vector<std::string>> wait_for_arguments(const fs::path& record) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // The script renames a finished file to this name, so once it exists it is complete and needs
    // no second wait.
    while (!fs::exists(record)) {
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
    const std::string content = testing::read_file(record);
    std::vector<std::string> args;
    std::size_t start = 0;
    // Each argument ends in a NUL, so two arguments give two entries and an empty file none; an
    // empty argument would still be counted.
    for (std::size_t end; (end = content.find('\0', start)) != std::string::npos; start = end + 1) {
        args.push_back(content.substr(start, end - start));
    }
    return args;
}

TEST(StartClientProcess, hands_the_link_over_as_one_unchanged_argument) {
    const std::string tricky = "ostrel://join?room=big hall&name=\"Ann\" 'O'; $HOME `id` | *";
    for (const std::optional<std::string>& link :
         {std::optional<std::string>(tricky), std::optional<std::string>("ostrel://plain"),
          std::optional<std::string>()}) {
        SCOPED_TRACE(link.value_or("(no link)"));
        testing::TempDir dir;
        const fs::path root = fs::path(dir.path()) / "root";
        const fs::path record = fs::path(dir.path()) / "argv";
        fs::create_directories(root);
        testing::write_script((root / "ostrel-client").string(),
                              "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" +
                                  record.string() + ".tmp'\nmv '" + record.string() + ".tmp' '" +
                                  record.string() + "'\n");

        EXPECT_EQ(start_client_process(root, link), std::nullopt);
        const auto args = wait_for_arguments(record);
        ASSERT_TRUE(args.has_value()) << "the client never ran";
        EXPECT_EQ(*args, link ? std::vector<std::string>{*link} : std::vector<std::string>{});
    }
}

TEST(StartClientProcess, failure_to_start_gives_the_system_error_text) {
    testing::TempDir dir;
    const fs::path root(dir.path());
    EXPECT_EQ(start_client_process(root, "ostrel://x"), "No such file or directory (os error 2)");

    // The file now exists but mode 0644 has no execute bit, so the error moves from 2 to 13.
    testing::write_file((root / "ostrel-client").string(), "#!/bin/sh\n");
    ::chmod((root / "ostrel-client").c_str(), 0644);
    EXPECT_EQ(start_client_process(root, "ostrel://x"), "Permission denied (os error 13)");
}

}  // namespace
}  // namespace ostrel
