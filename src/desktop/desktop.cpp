#include "desktop/desktop.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "desktop/process.h"
#include "settings/file_io.h"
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

bool write_whole_file(const fs::path& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    const bool ok = !write_all(fd, text.data(), text.size());
    return ::close(fd) == 0 && ok;
}

}  // namespace

std::string desktop_entry_text(const fs::path& program) {
    std::string text;
    text += "[Desktop Entry]\n";
    text += "Type=Application\n";
    text += "Name=Ostrel\n";
    text += "Exec=\"" + escape_exec_argument(to_text_lossy(program.string())) + "\" %u\n";
    text += "Terminal=false\n";
    text += "Categories=Game;\n";
    text += "MimeType=x-scheme-handler/ostrel;\n";
    return text;
}

void register_desktop_entry(const fs::path& program) {
    const char* home = std::getenv("HOME");
    if (home == nullptr) return;
    const fs::path applications = fs::path(home) / ".local/share/applications";
    std::error_code ignored;
    fs::create_directories(applications, ignored);
    if (!write_whole_file(applications / "ostrel.desktop", desktop_entry_text(program))) return;
    run_and_wait("xdg-mime", {"default", "ostrel.desktop", "x-scheme-handler/ostrel"});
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
