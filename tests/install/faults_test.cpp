// Faults of the network and the disk in the middle of an install run. Every case ends with the
// same questions a player would ask: is each file either the old one or the new one, whole; did
// anything appear beside the install root; does the launcher say what happened; and does the next
// start see the installation for what it is and mend it once the fault has gone.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <functional>
#include <set>
#include <stdexcept>

#include "install/check_and_install.h"
#include "install/download.h"
#include "install/fixture.h"
#include "install/install.h"
#include "install/os_error.h"
#include "install/self_update.h"
#include "support/env.h"
#include "update/failure_wording.h"

namespace ostrel {

namespace phase {
// Readable phases in failure messages; internal linkage keeps them to this file.
static void PrintTo(const Failed& p, std::ostream* out) {
    *out << "Failed(" << p.message << ")";
}
static void PrintTo(const Ready& p, std::ostream* out) {
    *out << "Ready(" << (p.offline ? "offline, " : "online, ") << p.version << ")";
}
static void PrintTo(const UpdateAvailable& p, std::ostream* out) {
    *out << "UpdateAvailable(" << p.version << ", " << p.download_size_mib << ")";
}
}  // namespace phase

namespace {

using namespace std::chrono_literals;
using install_testing::filler;
using install_testing::present;
using install_testing::tree;
using testing::read_file;
using testing::redirect_to;
using testing::Response;
using testing::TestServer;
using testing::text;
using testing::write_file;
namespace fs = std::filesystem;

const std::string kVersion = "2.0.0";
const std::string kClientTarget = "/downloads/ostrel-client-" + kVersion;

// One file of the installation: where it lives, what the earlier install left there and what the
// release now publishes.
struct InstalledFile {
    std::string relative;  // below the install root
    std::string target;    // request target on the server
    std::string previous;
    std::string current;
};

// Makes a directory refuse new entries for as long as it lives. Tests run as root, where
// permission bits stop nothing, so it tries a read-only bind mount first, then the immutable
// attribute, and permission bits only for an ordinary user.
class ReadOnlyDirectory {
  public:
    explicit ReadOnlyDirectory(const fs::path& dir) : dir_(dir) {
        if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0) {
            ::mount(nullptr, dir.c_str(), nullptr, MS_PRIVATE, nullptr);
            if (::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) ==
                0) {
                how_ = How::Mount;
                refusal_ = EROFS;
                return;
            }
            ::umount2(dir.c_str(), MNT_DETACH);
        }
        if (set_immutable(true)) {
            how_ = How::Immutable;
            refusal_ = EPERM;
            return;
        }
        if (::geteuid() != 0 && ::chmod(dir.c_str(), 0555) == 0) {
            how_ = How::Mode;
            refusal_ = EACCES;
        }
    }
    ~ReadOnlyDirectory() { lift(); }
    ReadOnlyDirectory(const ReadOnlyDirectory&) = delete;
    ReadOnlyDirectory& operator=(const ReadOnlyDirectory&) = delete;

    bool active() const { return how_ != How::None; }
    // The error a write into the directory meets.
    int refusal() const { return refusal_; }

    void lift() {
        switch (how_) {
            case How::Mount:
                ::umount2(dir_.c_str(), MNT_DETACH);
                break;
            case How::Immutable:
                set_immutable(false);
                break;
            case How::Mode:
                ::chmod(dir_.c_str(), 0755);
                break;
            case How::None:
                break;
        }
        how_ = How::None;
    }

  private:
    enum class How { None, Mount, Immutable, Mode };

    // The attribute holds for one directory only, so every directory below gets it too.
    bool set_immutable(bool on) const {
        std::vector<fs::path> dirs{dir_};
        std::error_code ignored;
        for (auto it = fs::recursive_directory_iterator(dir_, ignored);
             it != fs::recursive_directory_iterator(); it.increment(ignored)) {
            if (it->is_directory(ignored)) dirs.push_back(it->path());
        }
        bool all = true;
        for (const fs::path& dir : dirs) all = set_immutable(dir, on) && all;
        return all;
    }

    static bool set_immutable(const fs::path& dir, bool on) {
        const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return false;
        int flags = 0;
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (done) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
        return done;
    }

    fs::path dir_;
    How how_ = How::None;
    int refusal_ = 0;
};

// A disk that fills up: a small tmpfs over the install root where this machine lets the test
// mount, otherwise a file-size limit on the process (with SIGXFSZ ignored, so the write fails
// instead of the process).
class SmallDisk {
  public:
    SmallDisk(const fs::path& dir, std::size_t bytes) : dir_(dir) {
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
        if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0) {
            mounted_ = true;
            refusal_ = ENOSPC;
            return;
        }
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &old_limit_);
        const rlimit small{bytes, old_limit_.rlim_max};
        limited_ = ::setrlimit(RLIMIT_FSIZE, &small) == 0;
        refusal_ = EFBIG;
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
        free_up();
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool active() const { return mounted_ || limited_; }
    bool mounted() const { return mounted_; }
    int refusal() const { return refusal_; }

    // The player makes room: the disk grows, or the limit goes.
    void free_up() {
        if (mounted_) {
            ::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT, "size=16m");
        }
        if (limited_) {
            ::setrlimit(RLIMIT_FSIZE, &old_limit_);
            std::signal(SIGXFSZ, old_handler_);
            limited_ = false;
        }
    }

  private:
    fs::path dir_;
    bool mounted_ = false;
    bool limited_ = false;
    int refusal_ = 0;
    rlimit old_limit_{};
    void (*old_handler_)(int) = SIG_DFL;
};

class FaultTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        pki_dir_ = new testing::TempDir();
        pki_ = new testing::TestPki(testing::make_test_pki(pki_dir_->path()));
    }
    static void TearDownTestSuite() {
        delete pki_;
        delete pki_dir_;
    }

    FaultTest() : root_(fs::path(dir_.path()) / "root") {
        files_ = {
            {"ostrel-client", kClientTarget, filler('c', 12 * 1024), filler('C', 300 * 1024)},
            {"assets/maps/harbour.pak", "/downloads/assets/maps/harbour.pak",
             filler('h', 40 * 1024), filler('H', 200 * 1024)},
            {"assets/readme.txt", "/downloads/assets/readme.txt", "read me, 1.0.0",
             "read me, 2.0.0"},
        };
        healthy_ = std::make_unique<TestServer>(testing::routes(release_routes()));
    }

    std::string manifest_json() const {
        const auto channel = [](const std::string& file, const std::string& bytes) {
            return R"({"file":")" + file + R"(","sha256":")" + testing::sha256_hex(bytes) +
                   R"(","size":)" + std::to_string(bytes.size()) + "}";
        };
        std::string json = R"({"version":")" + kVersion + R"(","channels":{"linux-x64":)" +
                           channel("ostrel-client-" + kVersion, files_[0].current) +
                           R"(},"assets":[)";
        for (std::size_t i = 1; i < files_.size(); ++i) {
            if (i > 1) json += ",";
            json += channel(files_[i].relative.substr(7), files_[i].current);
        }
        return json + "]}";
    }

    std::map<std::string, Response> release_routes() const {
        std::map<std::string, Response> table;
        table["/downloads/manifest.json"] = text(manifest_json());
        for (const InstalledFile& file : files_) table[file.target] = text(file.current);
        return table;
    }

    InstallJob job(const std::string& base_url) const {
        InstallJob job;
        job.base_url = base_url;
        job.build = install_testing::channel_for("ostrel-client-" + kVersion, files_[0].current);
        for (std::size_t i = 1; i < files_.size(); ++i) {
            job.assets.push_back(
                install_testing::channel_for(files_[i].relative.substr(7), files_[i].current));
        }
        job.install_root = root_;
        // One file at a time and no second try: each fault meets exactly the file it is set on,
        // and the files before it are done.
        job.transfers.connections_per_host = 1;
        job.retry_delays.clear();
        return job;
    }

    float release_mib() const {
        std::uint64_t total = 0;
        for (const InstalledFile& file : files_) total += file.current.size();
        return static_cast<float>(total) * 0x1p-20F;
    }

    // The earlier release, as a finished install of it left the root.
    void install_previous() {
        fs::create_directories(root_);
        for (const InstalledFile& file : files_) {
            write_file(root_ / file.relative, file.previous);
            ::chmod((root_ / file.relative).c_str(), 0755);
        }
    }

    // Files before `failed_at` (in fetch order) hold the new release, the rest the previous one;
    // no backup is left anywhere; a temporary file only where `temporary` allows; and nothing
    // exists beside the install root.
    void expect_whole(std::size_t failed_at, const std::optional<std::string>& temporary) const {
        for (std::size_t i = 0; i < files_.size(); ++i) {
            const std::string& want = i < failed_at ? files_[i].current : files_[i].previous;
            const std::string have = read_file(root_ / files_[i].relative);
            EXPECT_TRUE(have == want)
                << files_[i].relative << " holds " << have.size() << " bytes that are not the "
                << (i < failed_at ? "new" : "previous") << " file";
        }
        std::set<std::string> allowed{"root", "root/assets", "root/assets/maps"};
        for (const InstalledFile& file : files_) allowed.insert("root/" + file.relative);
        if (temporary) {
            allowed.insert("root/" + *temporary);
            allowed.insert("root/" + fs::path(*temporary).replace_extension("resume").string());
        }
        for (const std::string& name : tree(dir_.path())) {
            EXPECT_TRUE(allowed.count(name) == 1) << "unexpected " << name;
        }
        if (temporary) {
            EXPECT_TRUE(present(root_ / *temporary)) << *temporary;
        }
    }

    Phase check(const std::string& base_url) const {
        const SharedState state = make_loader_state();
        run_update_check(state, base_url, root_, AutoInstall::No, {});
        return state->phase.get();
    }

    // The next start, with the fault gone: the check offers the update, the install brings every
    // file to the release, and a check after it finds nothing to do.
    void expect_next_start_mends() {
        EXPECT_EQ(check(healthy_->base_url()),
                  Phase(phase::UpdateAvailable{kVersion, release_mib()}));
        const SharedState state = make_loader_state();
        run_install(state, job(healthy_->base_url()), {});
        ASSERT_TRUE(std::holds_alternative<phase::Finished>(state->phase.get()))
            << state->status.get();
        expect_whole(files_.size(), std::nullopt);
        EXPECT_EQ(check(healthy_->base_url()), Phase(phase::Ready{false, kVersion}));
    }

    static testing::TempDir* pki_dir_;
    static testing::TestPki* pki_;

    testing::TempDir elsewhere_;  // for files the server points at outside the install tree
    testing::TempDir dir_;
    fs::path root_;
    std::vector<InstalledFile> files_;
    std::unique_ptr<TestServer> healthy_;
};

testing::TempDir* FaultTest::pki_dir_ = nullptr;
testing::TestPki* FaultTest::pki_ = nullptr;

struct NetworkFault {
    const char* name;
    std::size_t failed_at;         // 0 the client, then the assets in manifest order
    Response answer;               // replaces the answer for that file
    const testing::TlsFiles* tls;  // the whole server speaks TLS with this certificate
    net::Limits limits;
    std::function<bool(const std::string&)> message_ok;
    bool temporary_left;
    std::chrono::milliseconds within;
};

TEST_F(FaultTest, network_faults_leave_every_file_whole_and_the_next_start_mends_them) {
    testing::ScopedEnv trust;
    trust.set("SSL_CERT_FILE", pki_->ca_certificate_path);

    const std::string& client = files_[0].current;
    Response closed = text(client);
    closed.close_after_bytes = client.size() / 2;

    const std::string& harbour = files_[1].current;
    Response reset = text(harbour);
    reset.close_after_bytes = harbour.size() / 2;
    reset.reset = true;
    // Let what came before the reset reach the launcher, so the failure is the reset itself.
    reset.stall_at_bytes = harbour.size() / 2;
    reset.stall_for = 100ms;

    Response drip = text(client);
    drip.drip_bytes = 1;
    drip.drip_interval = 1s;
    // The guard against silence, shortened; the overall limit keeps its 600 s.
    net::Limits short_stall;
    short_stall.stall = 300ms;

    // Were either redirect followed, it would deliver exactly the published bytes.
    write_file(fs::path(elsewhere_.path()) / "ostrel-client", client);
    const std::string ftp =
        "ftp://127.0.0.1:" + std::to_string(testing::unused_port()) + "/ostrel-client";

    const auto starts_with = [](std::string prefix) {
        return [prefix](const std::string& text) { return text.rfind(prefix, 0) == 0; };
    };
    const auto exactly = [](std::string wanted) {
        return [wanted](const std::string& text) { return text == wanted; };
    };

    for (const NetworkFault& c : {
             NetworkFault{"closed halfway through a Content-Length body",
                          0,
                          closed,
                          nullptr,
                          {},
                          starts_with("Network Error: transfer closed"),
                          true,
                          5s},
             NetworkFault{"connection reset in the body of an asset",
                          1,
                          reset,
                          nullptr,
                          {},
                          starts_with("Network Error: "),
                          true,
                          5s},
             NetworkFault{"one byte, then silence longer than the stall guard", 0, drip, nullptr,
                          short_stall,
                          exactly("timed out reading response: nothing arrived for 300 ms"), true,
                          2s},
             NetworkFault{"redirect loop",
                          0,
                          redirect_to(kClientTarget),
                          nullptr,
                          {},
                          exactly("too many redirects"),
                          false,
                          5s},
             NetworkFault{"redirect to file:",
                          0,
                          redirect_to("file://" + elsewhere_.path() + "/ostrel-client"),
                          nullptr,
                          {},
                          exactly("invalid server address"),
                          false,
                          5s},
             NetworkFault{"redirect to ftp:",
                          2,
                          redirect_to(ftp),
                          nullptr,
                          {},
                          exactly("invalid server address"),
                          false,
                          5s},
             NetworkFault{"expired certificate",
                          0,
                          text(client),
                          &pki_->expired,
                          {},
                          exactly("secure connection failed"),
                          false,
                          5s},
             NetworkFault{"certificate for another host",
                          0,
                          text(client),
                          &pki_->wrong_host,
                          {},
                          exactly("secure connection failed"),
                          false,
                          5s},
             NetworkFault{"self-signed certificate",
                          0,
                          text(client),
                          &pki_->self_signed,
                          {},
                          exactly("secure connection failed"),
                          false,
                          5s},
         }) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root_);
        install_previous();
        auto table = release_routes();
        table[files_[c.failed_at].target] = c.answer;
        std::optional<testing::TlsFiles> tls;
        if (c.tls != nullptr) tls = *c.tls;
        TestServer faulty(testing::routes(table), tls);
        InstallJob faulty_job = job(faulty.base_url());
        faulty_job.limits = c.limits;
        const SharedState state = make_loader_state();

        const auto started = Clock::now();
        run_install(state, faulty_job, {});
        EXPECT_LT(Clock::now() - started, c.within);

        const Phase phase = state->phase.get();
        const auto* failed = std::get_if<phase::Failed>(&phase);
        ASSERT_NE(failed, nullptr) << phase.index();
        EXPECT_TRUE(c.message_ok(failed->message)) << failed->message;
        EXPECT_EQ(state->status.get(), "Something went wrong.");
        EXPECT_EQ(state->progress.get(), -1.0F);

        std::optional<std::string> temporary;
        if (c.temporary_left) {
            const std::string& name = files_[c.failed_at].relative;
            temporary = install_testing::scratch_name(name, "download");
        }
        expect_whole(c.failed_at, temporary);
        ASSERT_NO_FATAL_FAILURE(expect_next_start_mends());
    }
}

TEST_F(FaultTest, after_a_reset_the_next_request_opens_a_new_connection_and_the_run_goes_on) {
    const std::string& client = files_[0].current;
    Response reset_after_answer = text(client);
    reset_after_answer.reset = true;
    // The whole answer reaches the launcher before the reset does.
    reset_after_answer.stall_at_bytes = client.size() - 1;
    reset_after_answer.stall_for = 100ms;

    struct Case {
        const char* name;
        bool reset_instead_of_next_answer;
        std::vector<std::pair<std::string, int>> requests;  // target, connection
    };
    const std::string& harbour = files_[1].target;
    const std::string& readme = files_[2].target;
    for (const Case& c : {
             Case{"reset after a whole answer",
                  false,
                  {{kClientTarget, 1}, {harbour, 2}, {readme, 2}}},
             Case{"reset instead of the next answer on the kept connection",
                  true,
                  {{kClientTarget, 1}, {harbour, 1}, {harbour, 2}, {readme, 2}}},
         }) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root_);
        install_previous();
        auto table = release_routes();
        if (!c.reset_instead_of_next_answer) table[kClientTarget] = reset_after_answer;
        const testing::Handler release = testing::routes(table);
        const bool reset_next = c.reset_instead_of_next_answer;
        TestServer server([release, reset_next, harbour](const testing::Request& request) {
            // A handler that throws makes the server drop the connection with a reset.
            if (reset_next && request.connection == 1 && request.target == harbour) {
                throw std::runtime_error("reset");
            }
            return release(request);
        });
        const SharedState state = make_loader_state();

        run_install(state, job(server.base_url()), {});

        ASSERT_TRUE(std::holds_alternative<phase::Finished>(state->phase.get()))
            << state->status.get();
        expect_whole(files_.size(), std::nullopt);
        std::vector<std::pair<std::string, int>> seen;
        for (const testing::Request& request : server.requests()) {
            seen.emplace_back(request.target, request.connection);
        }
        EXPECT_EQ(seen, c.requests);
        EXPECT_EQ(check(server.base_url()), Phase(phase::Ready{false, kVersion}));
    }
}

// A server that sends more than the signed record's size, without end: the signature covers the
// manifest, not the bodies, so nothing but the size stops it. Every file the launcher fetches raw
// stops where its size ends, fails as a corrupted download (after its one fresh attempt), and
// leaves neither the junk nor a resume record that would continue it.
TEST_F(FaultTest, an_endless_raw_body_stops_at_the_records_size_and_leaves_nothing_behind) {
    // Far more than the loopback buffers hold, so that a fetch that stops is told from one that
    // reads it all; the bodies stay finite only so that a launcher without the limit ends at all.
    constexpr std::uint64_t kEndless = 64U << 20U;
    Response endless = testing::generated(kEndless);
    endless.chunked = true;
    const std::string loader_file = "ostrel-loader-3.1.0-linux-x64";
    const std::string loader_bytes = "#!/bin/sh\necho 'ostrel-loader 3.1.0'\n";

    struct Case {
        const char* name;
        std::string target;
        std::uint64_t size;  // of the file as the record names it
        // Runs the fetch against `base_url` and returns its failure.
        std::function<std::string(const std::string& base_url)> run;
    };
    const std::uint64_t readme_size = files_[2].current.size();
    for (const Case& c : {
             Case{"an asset of the install", files_[2].target, readme_size,
                  [&](const std::string& base_url) {
                      const SharedState state = make_loader_state();
                      run_install(state, job(base_url), {});
                      const Phase phase = state->phase.get();
                      const auto* failed = std::get_if<phase::Failed>(&phase);
                      return failed == nullptr ? std::string("no failure") : failed->message;
                  }},
             Case{"the launcher's own build", "/downloads/" + loader_file, loader_bytes.size(),
                  [&](const std::string& base_url) {
                      SelfUpdateJob update;
                      update.base_url = base_url;
                      update.loader = LoaderBuild{
                          "3.1.0", install_testing::channel_for(loader_file, loader_bytes)};
                      update.install_root = root_;
                      update.retry_delays = {};
                      const SelfUpdateOutcome outcome = run_self_update(update);
                      return outcome.kind == SelfUpdateOutcome::Kind::Failed
                                 ? outcome.message
                                 : std::string("no failure");
                  }},
         }) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root_);
        install_previous();
        auto table = release_routes();
        table[c.target] = endless;
        TestServer faulty(testing::routes(table));
        const std::uintmax_t log_start = install_testing::run_log_size();

        EXPECT_EQ(c.run(faulty.base_url()), "download was corrupted - try again");

        // An answer still being cut off when the fetch gave up is not among those served yet.
        for (const testing::Served& served : faulty.served()) {
            if (served.request.target != c.target) continue;
            EXPECT_FALSE(served.whole);
            EXPECT_LT(served.body_bytes_sent, kEndless / 2);
        }
        const std::vector<testing::Request> requests = faulty.requests();
        EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                                [&](const testing::Request& r) { return r.target == c.target; }),
                  2)
            << "one attempt and one fresh one";
        const std::string log = install_testing::run_log_since(log_start);
        EXPECT_NE(log.find(faulty.base_url() + c.target + ": longer than its size (" +
                           std::to_string(c.size) + " bytes)"),
                  std::string::npos)
            << log;
        // The client and the asset before it are the new ones; nothing else is left.
        const std::size_t done = c.target == files_[2].target ? 2 : 0;
        expect_whole(done, std::nullopt);
    }
}

TEST_F(FaultTest,
       a_disk_without_room_for_the_client_reports_the_system_error_and_keeps_the_old_file) {
    struct Case {
        const char* name;
        std::size_t client_bytes;
        std::size_t disk_bytes;  // room for the previous release and part of the new client
        // Whether the disk refuses before a byte of the new client is written: a client big
        // enough for its blocks to be reserved first, on a disk that counts reservations.
        bool refused_up_front;
    };
    const Case cases[] = {
        {"a small client fills the disk part of the way", 300 * 1024, 160 * 1024, false},
        {"a big client is refused before its download", 4 * 1024 * 1024, 2 * 1024 * 1024, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root_);
        fs::create_directories(root_);
        files_[0].current = filler('C', c.client_bytes);
        healthy_ = std::make_unique<TestServer>(testing::routes(release_routes()));
        SmallDisk disk(root_, c.disk_bytes);
        ASSERT_TRUE(disk.active()) << "neither a tmpfs nor a file-size limit could be set up";
        install_previous();
        const SharedState state = make_loader_state();
        InstallJob late = job(healthy_->base_url());
        // The room the check before the run saw is gone by the time the client comes, as when
        // another program fills the disk meanwhile.
        late.check_space = false;

        run_install(state, late, {});

        const Phase phase = state->phase.get();
        const auto* failed = std::get_if<phase::Failed>(&phase);
        ASSERT_NE(failed, nullptr) << phase.index();
        EXPECT_EQ(failed->message, os_error_text(disk.refusal()));
        EXPECT_EQ(state->status.get(), "Something went wrong.");
        const std::string temporary = install_testing::scratch_name("ostrel-client", "download");
        expect_whole(0, temporary);
        const std::uintmax_t partial = fs::file_size(root_ / temporary);
        // Under a file-size limit instead of a small disk, whether the reservation or a later
        // write meets the limit depends on the file system.
        if (!c.refused_up_front) {
            EXPECT_GT(partial, 0U);
        } else if (disk.refusal() == ENOSPC) {
            EXPECT_EQ(partial, 0U);
        }
        EXPECT_LT(partial, files_[0].current.size());

        // The next start on the still full disk sees the old client for what it is.
        EXPECT_EQ(check(healthy_->base_url()),
                  Phase(phase::UpdateAvailable{kVersion, release_mib()}));
        disk.free_up();
        ASSERT_NO_FATAL_FAILURE(expect_next_start_mends());
    }
}

TEST_F(FaultTest, a_run_the_disk_cannot_hold_is_refused_before_a_byte_is_fetched) {
    constexpr std::size_t kMiB = 1024 * 1024;
    // A release of 64 files of 1 MiB onto a disk of 16 MiB.
    files_.clear();
    files_.push_back({"ostrel-client", kClientTarget, "", filler('c', kMiB)});
    for (int i = 1; i < 64; ++i) {
        const std::string name = "assets/part" + std::to_string(i) + ".pak";
        files_.push_back(
            {name, "/downloads/" + name, "", filler(static_cast<char>('a' + i % 26), kMiB)});
    }
    TestServer server(testing::routes(release_routes()));
    fs::create_directories(root_);
    SmallDisk disk(root_, 16 * kMiB);
    if (!disk.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
    const SharedState state = make_loader_state();

    run_install(state, job(server.base_url()), {});

    const Phase phase = state->phase.get();
    const auto* failed = std::get_if<phase::Failed>(&phase);
    ASSERT_NE(failed, nullptr) << phase.index();
    EXPECT_EQ(failed->message,
              "Not enough disk space: this update needs 67.2 MB more, 16.7 MB "
              "is free on " +
                  root_.string());
    EXPECT_EQ(state->status.get(), "Something went wrong.");
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(server.served().empty());
    EXPECT_TRUE(fs::is_empty(root_)) << tree(root_).size();
    EXPECT_FALSE(state->install_running.load());
}

TEST_F(FaultTest, an_update_that_fits_beside_the_installed_release_runs_on_a_nearly_full_disk) {
    constexpr std::size_t kMiB = 1024 * 1024;
    // 8 MiB installed on a 12 MiB disk: the whole new release (8 MiB) is more than is free, the
    // files staged at once beside their older copies are not.
    files_.clear();
    files_.push_back({"ostrel-client", kClientTarget, filler('c', kMiB), filler('C', kMiB)});
    for (int i = 1; i < 8; ++i) {
        const std::string name = "assets/part" + std::to_string(i) + ".pak";
        files_.push_back({name, "/downloads/" + name, filler(static_cast<char>('a' + i), kMiB),
                          filler(static_cast<char>('A' + i), kMiB)});
    }
    TestServer server(testing::routes(release_routes()));
    fs::create_directories(root_);
    SmallDisk disk(root_, 12 * kMiB);
    if (!disk.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
    install_previous();
    const SharedState state = make_loader_state();
    InstallJob update = job(server.base_url());
    update.transfers.connections_per_host = 2;

    run_install(state, update, {});

    ASSERT_TRUE(std::holds_alternative<phase::Finished>(state->phase.get()))
        << state->status.get() << " " << state->phase.get().index();
    expect_whole(files_.size(), std::nullopt);
    std::uint64_t sent = 0;
    for (const testing::Served& served : server.served()) sent += served.body_bytes_sent;
    EXPECT_GE(sent, 8 * kMiB);
}

TEST_F(FaultTest, read_only_install_root_or_assets_directory_fails_and_keeps_every_file) {
    struct Case {
        const char* name;
        std::string dir;
        std::size_t failed_at;
    };
    for (const Case& c : {Case{"install root", "", 0}, Case{"assets directory", "assets", 1}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root_);
        install_previous();
        ReadOnlyDirectory read_only(root_ / c.dir);
        if (!read_only.active()) {
            GTEST_SKIP() << "no way to make a directory read-only for root here: no bind mount, "
                            "no immutable attribute";
        }
        const SharedState state = make_loader_state();

        run_install(state, job(healthy_->base_url()), {});

        const Phase phase = state->phase.get();
        const auto* failed = std::get_if<phase::Failed>(&phase);
        ASSERT_NE(failed, nullptr) << phase.index();
        EXPECT_EQ(failed->message, os_error_text(read_only.refusal()));
        EXPECT_EQ(state->status.get(), "Something went wrong.");
        expect_whole(c.failed_at, std::nullopt);
        EXPECT_EQ(check(healthy_->base_url()),
                  Phase(phase::UpdateAvailable{kVersion, release_mib()}));

        read_only.lift();
        ASSERT_NO_FATAL_FAILURE(expect_next_start_mends());
    }
}

}  // namespace
}  // namespace ostrel
