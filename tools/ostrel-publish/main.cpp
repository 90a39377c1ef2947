// ostrel-publish: lays out a release directory that any static web server can serve as the
// launcher's update base.

#include <charconv>
#include <cstdio>
#include <ctime>
#include <exception>
#include <string>
#include <string_view>

#include "build_config.h"
#include "diff.h"
#include "history.h"
#include "publish.h"
#include "update/manifest.h"
#include "verify.h"

namespace {

// Printed by two paths: usage_error sends it to stderr after its message, and --help sends it to
// stdout. The text itself holds a percent sign ("5 % or more"), so it has to be printed as data
// and never handed to printf as the format.
constexpr std::string_view kUsage =
    "usage: ostrel-publish --version V --client linux-x64=PATH [--client NAME=PATH ...]\n"
    "                      [--assets DIR] [--include-hidden] [--include-leftovers]\n"
    "                      [--loader PATH] [--no-chunks]\n"
    "                      [--no-compress] [--level N] [--no-packs] --out DIR\n"
    "                      [--sequence N] [--expires RFC3339] [--sign-key FILE]\n"
    "                      [--mirror URL ...] [--allow-unsigned] [--replace] [--dry-run]\n"
    "       ostrel-publish verify [--key minisign.pub] [--timeout SECONDS] URL|DIR\n"
    "       ostrel-publish diff OLD NEW\n"
    "       ostrel-publish rollback OUT --to VERSION [--sign-key FILE] [--allow-unsigned]\n"
    "       ostrel-publish prune OUT --keep N [--dry-run]\n"
    "       ostrel-publish history OUT\n"
    "\n"
    "Lays out DIR/downloads/manifest.json, each client build under DIR/downloads/ and each file\n"
    "below the assets directory under DIR/downloads/assets/, and switches the served release\n"
    "over to it at once. Beside every file of 1 MiB or more goes a NAME.chunks index, from\n"
    "which launchers holding an older copy fetch only the changed parts. Beside every file that\n"
    "compresses by 5 % or more goes NAME.zst, its compressed form (independent zstd frames), with\n"
    "a NAME.zst.frames table for a file with an index; launchers that know it fetch it instead.\n"
    "Every release is kept (DIR/downloads/releases/SEQUENCE/), its files stored once by content,\n"
    "for rollback.\n"
    "\n"
    "  --include-hidden   also publish files and folders whose names start with '.'\n"
    "  --include-leftovers  also publish editor and system leftovers (name~, *.bak, *.swp,\n"
    "                     #name#, Thumbs.db, desktop.ini, .DS_Store and the like)\n"
    "  --loader PATH      a launcher build, published as ostrel-loader-{version}-linux-x64 for\n"
    "                     launchers to update themselves; {version} is what PATH --version\n"
    "                     prints after \"ostrel-loader \"\n"
    "  --no-chunks        leave the chunk indexes out\n"
    "  --no-compress      leave the compressed forms and compressed packs out\n"
    "  --level N          zstd level of the compressed forms and packs, 1 to 19 (default: 3)\n"
    "  --no-packs         leave the packs out: files under 256 KiB are also gathered into\n"
    "                     packs of about 2 MiB (DIR/downloads/packs/) by default, which\n"
    "                     launchers fetch whole or in ranges instead of file by file\n"
    "  --sequence N       release number, above every earlier one in DIR and below 2^53\n"
    "                     (default: the UNIX time, or one more than the highest so far when\n"
    "                     that is higher)\n"
    "  --replace          publish a version that is live with other files over it\n"
    "  --allow-unsigned   publish without --sign-key over a signed live release, which\n"
    "                     launchers built with its key then refuse\n"
    "  --dry-run          print what would change and what players would download; write nothing\n"
    "  --expires TIME     when the release stops being installable, e.g. 2030-01-31T12:00:00Z\n"
    "  --sign-key FILE    minisign secret key; writes manifest.json.minisig before the manifest.\n"
    "                     An encrypted key's password comes from OSTREL_SIGN_PASSWORD or the\n"
    "                     terminal.\n"
    "  --mirror URL       base URL of a mirror serving a copy of DIR/downloads/ (http or https,\n"
    "                     as OSTREL_UPDATE_URL); repeat for more. Launchers fetch from every\n"
    "                     mirror and the update server at once, and ask the mirrors for the\n"
    "                     manifest when the update server cannot be reached\n"
    "\n"
    "\n"
    "diff compares two releases (each a base URL, a published directory or a release of its\n"
    "history, DIR/downloads/releases/SEQUENCE) as --dry-run does, and ends with 'players on OLD\n"
    "download SIZE'. rollback puts an earlier release live again under a new sequence; prune\n"
    "removes the files none of the N newest releases (nor the live one) needs; history lists the\n"
    "releases DIR keeps: version, sequence, date, size, signed or not, pruned, live.\n"
    "\n"
    "verify checks every file the manifest at URL/downloads/manifest.json (or in a published DIR)\n"
    "names for its size and SHA-256, and every chunk index against its file, one line per\n"
    "problem; exit status 1 on any. With --key (a minisign.pub file or its second line; default:\n"
    "the release key this tool was built with, if any) it also checks the manifest's signature,\n"
    "sequence and expiry as a launcher holding that key does. --timeout bounds the whole run\n"
    "(default: 30 minutes).\n";

// Kept apart from the 1 that main returns when publishing fails, so that a script can tell a
// command line that was never acted on from a release that did not go out.
constexpr int kUsageError = 2;

// Hands back the exit status so that main can print and leave in one statement, `return
// usage_error(...)`. The message comes first and the whole usage text after it.
int usage_error(const std::string& message) {
    // The precision printed with %.*s must be an int, hence the cast. Giving the length also means
    // that nothing here depends on a terminating zero, which a string_view does not promise.
    std::fprintf(stderr, "ostrel-publish: %s\n\n%.*s", message.c_str(),
                 static_cast<int>(kUsage.size()), kUsage.data());
    return kUsageError;
}

}  // namespace

// Reads the whole command line into Options before publish_release is called once at the end, so a
// bad argument anywhere on the line stops the run before publishing begins. Arguments are taken
// left to right and the first wrong one is the one reported.
int main(int argc, char** argv) {
    // A subcommand counts only as the very first argument; `--dry-run verify` ends as an unknown
    // argument. Each one parses its own arguments and gets them without the program and command
    // names: for `rollback OUT --to 1.2`, argc is 5 and rollback_main gets 3 arguments starting at
    // OUT.
    if (argc >= 2) {
        const std::string_view command(argv[1]);
        if (command == "verify") return ostrel::publish::verify_main(argc - 2, argv + 2);
        if (command == "diff") return ostrel::publish::diff_main(argc - 2, argv + 2);
        if (command == "rollback") return ostrel::publish::rollback_main(argc - 2, argv + 2);
        if (command == "prune") return ostrel::publish::prune_main(argc - 2, argv + 2);
        if (command == "history") return ostrel::publish::history_main(argc - 2, argv + 2);
    }
    using ostrel::publish::Options;
    // Starts with the defaults that Options gives itself; the loop changes just what the command
    // line names.
    Options options;
    // These three options are stored as plain values that cannot say whether they were given, so a
    // flag beside each one does. The expiry, key, loader and assets options are tested directly
    // instead, being empty until set.
    bool have_version = false;
    bool have_out = false;
    bool have_sequence = false;
    // One round handles one flag. A flag with a value moves i a second time when it takes that
    // value, so the next round starts at the next flag.
    for (int i = 1; i < argc; ++i) {
        const std::string_view flag(argv[i]);
        // Answered before the checks for required options, so that `--help` alone succeeds. An
        // error earlier on the line still wins, and a --help standing where a value is due is
        // taken as that value.
        if (flag == "--help" || flag == "-h") {
            // --version names the release being published, so the tool's own version is here.
            std::printf("ostrel-publish %s\n\n", ostrel::build::kVersion);
            std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
            return 0;
        }
        // From here to --no-packs come the switches without a value. Each continues at once so
        // that it does not swallow the next argument, and giving one twice just sets the same
        // choice again.
        if (flag == "--include-hidden") {
            options.hidden = ostrel::publish::HiddenFiles::Include;
            continue;
        }
        if (flag == "--include-leftovers") {
            options.leftovers = ostrel::publish::Leftovers::Include;
            continue;
        }
        if (flag == "--allow-unsigned") {
            options.unsigned_over_signed = ostrel::publish::UnsignedOverSigned::Allow;
            continue;
        }
        if (flag == "--replace") {
            options.same_version = ostrel::publish::SameVersion::Replace;
            continue;
        }
        if (flag == "--dry-run") {
            options.mode = ostrel::publish::Mode::DryRun;
            continue;
        }
        if (flag == "--no-chunks") {
            options.chunk_indexes = ostrel::publish::ChunkIndexes::Skip;
            continue;
        }
        // Leaves the level untouched: the two are separate fields, so --level and --no-compress
        // may come in either order.
        if (flag == "--no-compress") {
            options.compression.enabled = false;
            continue;
        }
        if (flag == "--no-packs") {
            options.packs = ostrel::publish::Packs::Skip;
            continue;
        }
        // Names are checked before a value is looked for, so a misspelt last argument is called
        // unknown rather than short of a value. A new flag with a value needs both an entry here
        // and a branch below: one listed without a branch would fall into the last else and be
        // stored as --out.
        if (flag != "--version" && flag != "--client" && flag != "--assets" && flag != "--loader" &&
            flag != "--out" && flag != "--sequence" && flag != "--expires" &&
            flag != "--sign-key" && flag != "--level" && flag != "--mirror") {
            return usage_error("unknown argument '" + std::string(flag) + "'");
        }
        if (i + 1 >= argc) return usage_error(std::string(flag) + " needs a value");
        // The next argument is taken as it stands, even when it begins with dashes.
        const std::string value(argv[++i]);
        if (flag == "--version") {
            // A repeat is refused instead of letting the last one win, as two different versions
            // on one line leave open which was meant.
            if (have_version) return usage_error("--version given twice");
            if (value.empty()) return usage_error("--version needs a value");
            options.version = value;
            have_version = true;
        } else if (flag == "--client") {
            // Split at the first '=', so the path may contain more of them and the name may not:
            // `linux-x64=/b/a=1` gives the name linux-x64 and the path /b/a=1. Both halves must be
            // non-empty, which is what the tests for position 0 and for the last position see to.
            const std::size_t equals = value.find('=');
            if (equals == std::string::npos || equals == 0 || equals + 1 == value.size()) {
                return usage_error("--client wants NAME=PATH, got '" + value + "'");
            }
            options.clients.emplace_back(value.substr(0, equals), value.substr(equals + 1));
        } else if (flag == "--sequence") {
            if (have_sequence) return usage_error("--sequence given twice");
            // from_chars skips no blanks and stops at the first character that is no digit. It
            // reads 12 from "12x" without an error, so the end is compared too; a number too large
            // for the field comes back as an error.
            const auto [end, error] =
                std::from_chars(value.data(), value.data() + value.size(), options.sequence);
            if (error != std::errc() || end != value.data() + value.size() ||
                options.sequence == 0 || options.sequence > ostrel::publish::kMaxSequence) {
                // The limit itself is allowed, so the message adds one to it to say "below"
                // truthfully.
                return usage_error("--sequence wants a positive whole number below " +
                                   std::to_string(ostrel::publish::kMaxSequence + 1) + ", got '" +
                                   value + "'");
            }
            have_sequence = true;
        } else if (flag == "--expires") {
            if (options.expires) return usage_error("--expires given twice");
            // Stays empty when the text does not parse, which lets the same field serve as the
            // result, the error sign and the mark that --expires was given.
            options.expires = ostrel::parse_rfc3339(value);
            if (!options.expires) {
                return usage_error("--expires wants an RFC 3339 time such as " +
                                   std::string("2030-01-31T12:00:00Z, got '") + value + "'");
            }
            // A time equal to the present second counts as past. The comparison uses this
            // machine's clock at the moment the argument is read.
            if (*options.expires <= std::time(nullptr)) {
                return usage_error("--expires " + value + " is already past");
            }
        } else if (flag == "--level") {
            // Parsed into a local first, so that Options receives only a level already known to
            // lie between 1 and 19. With several --level flags the last one counts.
            int level = 0;
            const auto [end, error] =
                std::from_chars(value.data(), value.data() + value.size(), level);
            if (error != std::errc() || end != value.data() + value.size() || level < 1 ||
                level > 19) {
                return usage_error("--level wants a zstd level from 1 to 19, got '" + value + "'");
            }
            options.compression.level = level;
        } else if (flag == "--sign-key") {
            if (options.sign_key) return usage_error("--sign-key given twice");
            if (value.empty()) return usage_error("--sign-key needs a value");
            options.sign_key = value;
        } else if (flag == "--mirror") {
            // Checked one by one as they are read and appended, so the mirrors keep the order of
            // the command line.
            if (!ostrel::is_mirror_url(value)) {
                return usage_error("--mirror wants an http:// or https:// base URL, got '" + value +
                                   "'");
            }
            options.mirrors.push_back(value);
        } else if (flag == "--loader") {
            if (options.loader) return usage_error("--loader given twice");
            if (value.empty()) return usage_error("--loader needs a value");
            options.loader = value;
        } else if (flag == "--assets") {
            if (options.assets) return usage_error("--assets given twice");
            options.assets = value;
        } else {
            // Reached for --out alone, because the list of known names above let nothing else
            // through.
            if (have_out) return usage_error("--out given twice");
            if (value.empty()) return usage_error("--out needs a value");
            options.out = value;
            have_out = true;
        }
    }
    // Tested after the loop because the flags may come in any order. The first one missing is
    // reported, not all of them.
    if (!have_version) return usage_error("--version is required");
    if (options.clients.empty()) return usage_error("--client linux-x64=PATH is required");
    if (!have_out) return usage_error("--out is required");
    // The function is handed over, not called, so reading the command line never prompts for a
    // password.
    options.password = ostrel::publish::password_from_environment_or_terminal;

    // Failure arrives in two ways: an Outcome that is not ok, with its message, or an exception,
    // such as the filesystem errors thrown while objects are published. Both end as one line on
    // stderr and exit status 1, without the usage text, since the arguments themselves were
    // accepted.
    try {
        const ostrel::publish::Outcome outcome = ostrel::publish::publish_release(options);
        if (!outcome.ok) {
            std::fprintf(stderr, "ostrel-publish: %s\n", outcome.message.c_str());
            return 1;
        }
        std::printf("%s\n", outcome.message.c_str());
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "ostrel-publish: %s\n", error.what());
        return 1;
    }
}
