#include "settings/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "build_config.h"
#include "settings/file_io.h"

namespace fs = std::filesystem;

namespace ostrel {

std::string_view arcade_base_url() {
    return build::kArcadeBaseUrl;
}
std::string_view arcade_host() {
    return build::kArcadeHost;
}

bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        }
        if ((c & 0xE0U) == 0xC0U) {
            len = 2;
            cp = c & 0x1FU;
        } else if ((c & 0xF0U) == 0xE0U) {
            len = 3;
            cp = c & 0x0FU;
        } else if ((c & 0xF8U) == 0xF0U) {
            len = 4;
            cp = c & 0x07U;
        } else {
            return false;
        }
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0U) != 0x80U) return false;
            cp = (cp << 6U) | (cc & 0x3FU);
        }
        const bool overlong =
            (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
        if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

std::optional<std::string> env_utf8(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    std::string text(value);
    if (!is_valid_utf8(text)) return std::nullopt;
    return text;
}

std::string resolve_base_url(const std::optional<std::string>& settings_file_url) {
    if (auto url = env_utf8("OSTREL_UPDATE_URL")) return *std::move(url);
    if (settings_file_url) return *settings_file_url;
    return std::string(arcade_base_url());
}

std::string join_url(std::string_view base, std::string_view path) {
    while (base.ends_with('/') && !base.ends_with("://")) base.remove_suffix(1);
    while (path.starts_with('/')) path.remove_prefix(1);
    std::string url(base);
    url += '/';
    url += path;
    return url;
}

CommandLine parse_command_line(int argc, const char* const* argv) {
    CommandLine line;
    if (argc < 2 || argv[1] == nullptr) return line;
    const std::string_view first(argv[1]);
    if (first == "--browse") {
        line.browse = true;
    } else if (first == "--version") {
        line.printout = Printout::Version;
    } else if (first == "--help" || first == "-h") {
        line.printout = Printout::Help;
    } else if (first.starts_with("ostrel://")) {
        line.launch_url = std::string(first);
    }
    return line;
}

std::optional<fs::path> running_program_path() {
    std::error_code ec;
    fs::path target = fs::read_symlink("/proc/self/exe", ec);
    if (ec || target.empty() || !target.is_absolute()) return std::nullopt;
    return target;
}

fs::path resolve_install_root() {
    if (const char* root = std::getenv("OSTREL_INSTALL_ROOT")) return fs::path(root);
    if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && data[0] == '/') {
        return fs::path(data) / "ostrel";
    }
    if (const char* home = std::getenv("HOME")) return fs::path(home) / ".local/share/ostrel";
    if (auto program = running_program_path(); program && program->has_parent_path()) {
        return program->parent_path();
    }
    return fs::path(".");
}

namespace {

// Same path component by component: repeated slashes and "." do not make two paths differ, and
// symbolic links are deliberately not resolved.
bool same_path(const fs::path& a, const fs::path& b) {
    auto components = [](const fs::path& p) {
        std::vector<fs::path> parts;
        for (const auto& part : p) {
            if (part == "." || part.empty()) continue;
            parts.push_back(part);
        }
        return parts;
    };
    return a.is_absolute() == b.is_absolute() && components(a) == components(b);
}

// The same file reached by two paths that differ as text: through a symbolic link, a relative
// root or a bind mount. Copying over it would replace the running program's own file.
bool same_file(const fs::path& a, const fs::path& b) {
    struct stat first {};
    struct stat second {};
    return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// Copies through a temporary file beside the target and renames it over the target, so an
// interrupted copy or a full disk never leaves a half-written launcher for the desktop entry to
// start, and a copy that another launcher is running is replaced rather than rewritten.
bool copy_atomically(const fs::path& from, const fs::path& to) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    struct stat info {};
    if (::fstat(in, &info) != 0) {
        ::close(in);
        return false;
    }
    fs::path temporary = to;
    temporary += ".tmp-" + std::to_string(::getpid());
    const int out =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, info.st_mode & 07777);
    if (out < 0) {
        ::close(in);
        return false;
    }
    bool ok = true;
    std::array<char, 65536> buffer{};
    for (;;) {
        const ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        if (write_all(out, buffer.data(), static_cast<std::size_t>(got))) {
            ok = false;
            break;
        }
    }
    ::close(in);
    ok = ::fchmod(out, info.st_mode & 07777) == 0 && ok;
    ok = ::fsync(out) == 0 && ok;
    ok = ::close(out) == 0 && ok;
    if (ok) ok = ::rename(temporary.c_str(), to.c_str()) == 0;
    if (!ok) ::unlink(temporary.c_str());
    return ok;
}

// Whether the regular file at `copy` holds exactly the bytes of `program`. A start that finds its
// own bytes in the root then has nothing to write: copying and flushing a whole program at every
// start would only delay the window and the client.
bool holds_same_bytes(const fs::path& program, const fs::path& copy) {
    const int a = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
    if (a < 0) return false;
    const int b = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    bool same = false;
    struct stat first {};
    struct stat second {};
    if (b >= 0 && ::fstat(a, &first) == 0 && ::fstat(b, &second) == 0 && S_ISREG(first.st_mode) &&
        S_ISREG(second.st_mode) && first.st_size == second.st_size) {
        std::array<char, 65536> left{};
        std::array<char, 65536> right{};
        for (;;) {
            const ssize_t got = ::read(a, left.data(), left.size());
            if (got < 0) break;
            if (got == 0) {
                // Both ends reached together: the other file must not have grown meanwhile.
                same = ::read(b, right.data(), 1) == 0;
                break;
            }
            std::size_t have = 0;
            const auto want = static_cast<std::size_t>(got);
            while (have < want) {
                const ssize_t more = ::read(b, right.data() + have, want - have);
                if (more <= 0) break;
                have += static_cast<std::size_t>(more);
            }
            if (have < want || std::memcmp(left.data(), right.data(), want) != 0) break;
        }
    }
    if (b >= 0) ::close(b);
    ::close(a);
    return same;
}

}  // namespace

fs::path install_loader_copy_from(const std::optional<fs::path>& current_program,
                                  const fs::path& root) {
    const fs::path target = InstallPaths{root}.loader_copy();
    const fs::path current = current_program.value_or(target);
    if (!same_path(current, target) && !same_file(current, target) &&
        (holds_same_bytes(current, target) || copy_atomically(current, target))) {
        std::error_code ignored;
        fs::permissions(target, static_cast<fs::perms>(0755), fs::perm_options::replace, ignored);
        return target;
    }
    std::error_code ec;
    if (fs::exists(fs::symlink_status(target, ec))) return target;
    return current;
}

fs::path install_loader_copy(const fs::path& root) {
    return install_loader_copy_from(running_program_path(), root);
}

}  // namespace ostrel
