#include "desktop/desktop.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

#include "desktop/desktop_icon.h"
#include "desktop/process.h"
#include "settings/file_io.h"
#include "settings/packaging.h"
#include "settings/settings.h"

namespace fs = std::filesystem;

namespace ostrel {

namespace {

// Lossy conversion for a path that may not be UTF-8: each invalid byte becomes U+FFFD.
std::string to_text_lossy(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t len = 1;
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0xF0) {
            len = 4;
        } else if (c >= 0xE0) {
            len = 3;
        } else if (c >= 0xC0) {
            len = 2;
        }
        if (c < 0x80) {
            out.push_back(bytes[i]);
            ++i;
            continue;
        }
        if (i + len <= bytes.size() && is_valid_utf8(std::string_view(bytes).substr(i, len))) {
            out.append(bytes, i, len);
            i += len;
        } else {
            out.append("\xEF\xBF\xBD");
            ++i;
        }
    }
    return out;
}

// Inside a quoted Exec argument the desktop first applies the file's string escapes and then the
// quoting rule, so each reserved character needs both layers. Writing the path verbatim would
// break the entry for such paths and let a crafted directory name change the command run.
std::string escape_exec_argument(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '%':
                out += "%%";
                break;
            case '$':
                out += "\\\\$";
                break;
            case '"':
                out += "\\\\\"";
                break;
            case '`':
                out += "\\\\`";
                break;
            case '\\':
                out += "\\\\\\\\";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

bool has_control_character(std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return true;
    }
    return false;
}

// A path every desktop reads back from the Exec key as the same file: valid UTF-8 (anything else
// is replaced), no control character (a line break would end the key and start another), and no
// '%', since GLib looks for the program before it turns "%%" back into '%' and drops the entry.
bool exec_reads_back_as_is(const std::string& path) {
    return is_valid_utf8(path) && !has_control_character(path) &&
           path.find('%') == std::string::npos;
}

// A symbolic link to `program` at a fixed place under HOME, for a program whose own path the
// Exec key cannot carry; replaced in one rename, so a start never finds it half made. Nothing
// when that place cannot carry it either, or holds a file of the player's.
std::optional<fs::path> stable_link_to(const fs::path& program, const fs::path& home) {
    const fs::path link = home / kStableLinkPath;
    if (!link.is_absolute() || !exec_reads_back_as_is(link.string())) return std::nullopt;
    struct stat existing {};
    if (::lstat(link.c_str(), &existing) == 0 && !S_ISLNK(existing.st_mode)) return std::nullopt;
    std::error_code error;
    const fs::path target = fs::absolute(program, error);
    if (error) return std::nullopt;
    fs::create_directories(link.parent_path(), error);
    fs::path temporary = link;
    temporary += ".tmp-" + std::to_string(::getpid());
    ::unlink(temporary.c_str());
    if (::symlink(target.c_str(), temporary.c_str()) != 0) return std::nullopt;
    if (::rename(temporary.c_str(), link.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return std::nullopt;
    }
    return link;
}

bool write_whole_file(const fs::path& path, std::string_view text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    const bool ok = !write_all(fd, text.data(), text.size());
    return ::close(fd) == 0 && ok;
}

fs::path user_icon_path(const fs::path& home) {
    return home / ".local/share/icons/hicolor/scalable/apps" /
           (std::string(kDesktopIconName) + ".svg");
}

std::string read_small_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The icon theme's per-user place, where menus look up the entry's icon by name. Written only when
// it differs, through a rename, so a menu redrawn meanwhile never reads half an icon.
void place_user_icon(const fs::path& home) {
    const fs::path icon = user_icon_path(home);
    const std::string_view svg = desktop_icon_svg();
    if (read_small_file(icon) == svg) return;
    std::error_code ignored;
    fs::create_directories(icon.parent_path(), ignored);
    fs::path temporary = icon;
    temporary += ".tmp-" + std::to_string(::getpid());
    if (!write_whole_file(temporary, svg) || ::rename(temporary.c_str(), icon.c_str()) != 0) {
        ::unlink(temporary.c_str());
    }
}

}  // namespace

std::optional<std::string> desktop_entry_text(const fs::path& program) {
    if (has_control_character(program.string())) return std::nullopt;
    std::string text;
    text += "[Desktop Entry]\n";
    text += "Type=Application\n";
    text += "Name=Ostrel\n";
    text += "Exec=\"" + escape_exec_argument(to_text_lossy(program.string())) + "\" %u\n";
    text += "Icon=" + std::string(kDesktopIconName) + "\n";
    text += "Terminal=false\n";
    text += "Categories=Game;\n";
    text += "MimeType=x-scheme-handler/ostrel;\n";
    return text;
}

void register_desktop_entry(const fs::path& program) {
    const char* home = std::getenv("HOME");
    if (home == nullptr) return;
    fs::path exec_program = program;
    if (!exec_reads_back_as_is(program.string())) {
        if (auto link = stable_link_to(program, home)) exec_program = *std::move(link);
    }
    const std::optional<std::string> entry = desktop_entry_text(exec_program);
    if (!entry) {
        std::fputs(
            "ostrel-loader: ostrel:// links are not registered: the launcher's path holds a "
            "control "
            "character\n",
            stderr);
        return;
    }
    place_user_icon(home);
    const fs::path applications = fs::path(home) / ".local/share/applications";
    std::error_code ignored;
    fs::create_directories(applications, ignored);
    if (!write_whole_file(applications / "ostrel.desktop", *entry)) return;
    run_and_wait("xdg-mime", {"default", "ostrel.desktop", "x-scheme-handler/ostrel"});
    run_and_wait("update-desktop-database", {applications.string()});
}

void register_launcher(const fs::path& root) {
    if (is_packaged_build()) {
        take_over_user_entry(root);
    } else {
        register_desktop_entry(install_loader_copy(root));
    }
}

void take_over_user_entry(const fs::path& root) {
    const char* home = std::getenv("HOME");
    if (home == nullptr) return;
    std::error_code ignored;
    // The link only ever pointed at a copy in the root; anything else there is not ours.
    const fs::path link = fs::path(home) / kStableLinkPath;
    std::error_code unreadable;
    const fs::path target = fs::read_symlink(link, unreadable);
    const fs::path copy = fs::absolute(InstallPaths{root}.loader_copy(), ignored);
    if (!unreadable && (target == copy || fs::equivalent(target, copy, ignored))) {
        ::unlink(link.c_str());
    }
    const fs::path applications = fs::path(home) / ".local/share/applications";
    const fs::path entry = applications / "ostrel.desktop";
    std::ifstream in(entry);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    if (!in.is_open() || text.find("\nName=Ostrel\n") == std::string::npos ||
        text.find("\nMimeType=x-scheme-handler/ostrel;\n") == std::string::npos) {
        return;
    }
    if (::unlink(entry.c_str()) != 0) return;
    // The package's icon of the same name takes over; a file there of other bytes is not ours.
    if (read_small_file(user_icon_path(home)) == desktop_icon_svg()) {
        ::unlink(user_icon_path(home).c_str());
    }
    run_and_wait("update-desktop-database", {applications.string()});
}

void browse_arcade() {
    spawn_process("xdg-open", {std::string(arcade_base_url())}, Lookup::ThroughPath,
                  Stdio::Inherit);
    // _exit: no static destructors or toolkit shutdown racing with anything still running.
    ::_exit(0);
}

void relaunch_for_browse() {
    // The running image itself: its file may have been replaced by another launcher's copy since
    // this one started, and then no path names it any more.
    if (spawn_process("/proc/self/exe", {"--browse"}, Lookup::ExactPath, Stdio::Inherit).error !=
        0) {
        if (auto program = running_program_path()) {
            spawn_process(program->string(), {"--browse"}, Lookup::ExactPath, Stdio::Inherit);
        }
    }
    ::_exit(0);
}

}  // namespace ostrel
