#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace ostrel::publish {

struct VerifyReport {
    std::string version;  // the manifest's, when it could be read
    std::size_t files_checked = 0;
    std::vector<std::string> problems;  // one line each, naming the file, in manifest order
};

// Checks a release as the launcher would meet it: `source` is the launcher's base URL (http:// or
// https://, manifest at {source}/downloads/manifest.json) or a directory laid out by a publish.
// Every file the manifest names is fetched, `jobs` at a time, and its size and SHA-256 compared.
VerifyReport verify_release(const std::string& source, std::size_t jobs = 4);

// `ostrel-publish verify URL|DIR`: the arguments after "verify"; the exit status.
int verify_main(int argc, const char* const* argv);

}  // namespace ostrel::publish
