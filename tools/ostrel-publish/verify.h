#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "update/signature.h"

namespace ostrel::publish {

// Long enough to fetch a release of tens of GiB over a good link; a release manager with a bigger
// one or a slower link says so with --timeout.
inline constexpr std::chrono::seconds kDefaultVerifyTimeout{30 * 60};

struct VerifyReport {
    std::string version;  // the manifest's, when it could be read
    std::size_t files_checked = 0;
    std::size_t indexes_checked = 0;
    std::size_t forms_checked = 0;    // compressed forms
    std::size_t objects_checked = 0;  // by their content-addressed names
    bool signature_checked = false;
    std::vector<std::string> problems;  // one line each, naming the file, in manifest order
};

struct VerifyOptions {
    std::size_t jobs = 4;
    // With a key, the manifest's signature, sequence and expiry are checked as a launcher built
    // with that key checks them.
    std::optional<PublicKey> key;
    // The whole run, every transfer included: a server that sends without end, or a manifest
    // that promises more bytes than anyone has, cannot keep verify running longer than this.
    std::chrono::seconds timeout = kDefaultVerifyTimeout;
};

// Checks a release as the launcher would meet it: `source` is the launcher's base URL (http:// or
// https://, manifest at {source}/downloads/manifest.json) or a directory laid out by a publish.
// Every file the manifest names is fetched, `jobs` at a time, and its size and SHA-256 compared;
// a file's chunk index is checked against its digest and the file's size, and every chunk it
// lists against the file's bytes at its offset.
VerifyReport verify_release(const std::string& source, const VerifyOptions& options = {});

// `text` with every control character (C0, DEL and C1) and every byte that is not UTF-8 written as
// an escape, so that text taken from a manifest cannot drive the terminal it is printed on.
std::string printable(std::string_view text);

// `ostrel-publish verify URL|DIR`: the arguments after "verify"; the exit status.
int verify_main(int argc, const char* const* argv);

}  // namespace ostrel::publish
