// Prints "digest  path" for each file, like sha256sum, through the launcher's own file_sha256, so
// the benchmark compares whole processes doing the same work.

#include <cstdio>

#include "hash/sha256.h"

int main(int argc, char** argv) {
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        const auto digest = ostrel::file_sha256(argv[i]);
        if (!digest) {
            std::fprintf(stderr, "hash_file: cannot read %s\n", argv[i]);
            status = 1;
            continue;
        }
        std::printf("%s  %s\n", digest->c_str(), argv[i]);
    }
    return status;
}
