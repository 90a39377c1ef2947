#include "install/leftovers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <system_error>

#include "install/download.h"
#include "install/install.h"

namespace fs = std::filesystem;

namespace ostrel {

namespace {

fs::path mark_of(const fs::path& root) {
    return root / ".ostrel" / "install-running";
}

bool present(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

void sweep_file(const fs::path& dest, bool all_up_to_date) {
    // The backup only ever held the previous version for the moment of the swap; with the file
    // in place it is not needed by anything.
    if (present(dest)) ::unlink(with_extension(dest, "old").c_str());
    const fs::path partial = with_extension(dest, "download");
    const std::string record = partial.string() + ".resume";
    if (all_up_to_date) {
        ::unlink(partial.c_str());
        ::unlink(record.c_str());
    } else if (!present(partial)) {
        ::unlink(record.c_str());
    }
}

}  // namespace

void mark_install_running(const fs::path& root) {
    std::error_code ignored;
    fs::create_directories(root / ".ostrel", ignored);
    // Only its presence counts; a mark lost in a power cut costs a sweep, never a file.
    const int fd = ::open(mark_of(root).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
}

void clear_install_running(const fs::path& root) {
    ::unlink(mark_of(root).c_str());
}

bool install_was_interrupted(const fs::path& root) {
    return present(mark_of(root));
}

void sweep_interrupted_install(const fs::path& root, const std::vector<Channel>& assets,
                               bool all_up_to_date) {
    if (!install_was_interrupted(root)) return;
    sweep_file(root / kClientName, all_up_to_date);
    for (const Channel& asset : assets) {
        if (is_valid_asset_path(asset.file)) {
            sweep_file(root / kAssetsDirName / asset.file, all_up_to_date);
        }
    }
    clear_install_running(root);
}

}  // namespace ostrel
