#include "chunk/chunk_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace ostrel::chunk {

namespace {

constexpr std::size_t kMaxBlockBytes = 8U * 1024U * 1024U;
constexpr std::size_t kMinBlockBytes = 1U * 1024U * 1024U;
// Below this a file is cut and hashed on the calling thread: threads would cost more than they
// save.
constexpr std::uint64_t kThreadedFrom = 16U * 1024U * 1024U;
// Chunks visited between two looks at the stop flag: a few milliseconds of work at most.
constexpr std::size_t kVisitsPerStopPoll = 1024;

struct Cut {
    std::uint32_t start = 0;
    std::uint32_t length = 0;
};

// One block of the file on its way through the pipeline. The bytes [0, chunked_end) of `buffer`
// are whole chunks; the rest is the start of a chunk that the next block completes.
struct Job {
    std::unique_ptr<std::byte[]> buffer;
    std::size_t used = 0;
    std::size_t chunked_end = 0;
    std::uint64_t base = 0;  // file offset of buffer[0]
    std::vector<Cut> cuts;
    std::vector<Sha256Digest> digests;
    bool chunks_hashed = false;
    bool whole_hashed = false;
};

void hash_chunks(Job& job) {
    job.digests.resize(job.cuts.size());
    for (std::size_t i = 0; i < job.cuts.size(); ++i) {
        const Cut cut = job.cuts[i];
        job.digests[i] = sha256_of(std::span(job.buffer.get() + cut.start, cut.length));
    }
}

std::span<const std::byte> chunked_bytes(const Job& job) {
    return {job.buffer.get(), job.chunked_end};
}

// Hashes the chunks of submitted blocks on `hashers` threads, in any order, and feeds the whole
// file's digest on one more thread, in file order.
class Pipeline {
  public:
    Pipeline(std::size_t hashers, Sha256* whole) : whole_(whole) {
        try {
            for (std::size_t i = 0; i < hashers; ++i)
                threads_.emplace_back([this] { hash_loop(); });
            if (whole_ != nullptr) threads_.emplace_back([this] { whole_loop(); });
        } catch (const std::system_error&) {
            stop_threads();  // the caller hashes on its own thread instead
        }
    }

    ~Pipeline() { stop_threads(); }
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    bool running() const { return !threads_.empty(); }

    void submit(Job& job) {
        {
            std::lock_guard lock(mutex_);
            job.chunks_hashed = false;
            job.whole_hashed = whole_ == nullptr;
            to_hash_.push_back(&job);
            if (whole_ != nullptr) to_whole_.push_back(&job);
        }
        changed_.notify_all();
    }

    void wait(const Job& job) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&job] { return job.chunks_hashed && job.whole_hashed; });
    }

  private:
    void stop_threads() {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        changed_.notify_all();
        for (std::thread& thread : threads_) thread.join();
        threads_.clear();
    }

    void hash_loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return closing_ || !to_hash_.empty(); });
            if (closing_) return;
            Job* job = to_hash_.front();
            to_hash_.pop_front();
            lock.unlock();
            hash_chunks(*job);
            lock.lock();
            job->chunks_hashed = true;
            changed_.notify_all();
        }
    }

    void whole_loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return closing_ || !to_whole_.empty(); });
            if (closing_) return;
            Job* job = to_whole_.front();
            to_whole_.pop_front();
            lock.unlock();
            whole_->update(chunked_bytes(*job));
            lock.lock();
            job->whole_hashed = true;
            changed_.notify_all();
        }
    }

    Sha256* whole_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Job*> to_hash_;
    std::deque<Job*> to_whole_;
    bool closing_ = false;
    std::vector<std::thread> threads_;
};

class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// Fills `into` as far as the file allows; nothing but the count on success, the errno on failure.
std::optional<int> read_full(int fd, std::span<std::byte> into, std::size_t& got) {
    got = 0;
    while (got < into.size()) {
        const ssize_t n = ::read(fd, into.data() + got, into.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return std::nullopt;
}

}  // namespace

ChunkFileResult chunk_file(const std::filesystem::path& path, const Params& params,
                           const ChunkVisitor& visit, WholeDigest whole,
                           const std::atomic<bool>* stop) {
    ChunkFileResult result;
    // O_NONBLOCK: a FIFO in a file's place must not wait for a writer; only a regular file is
    // chunked at all.
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) {
        result.kind = ChunkFileResult::Kind::OpenFailed;
        result.error = errno;
        return result;
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        result.kind = ChunkFileResult::Kind::OpenFailed;
        result.error = EINVAL;
        return result;
    }
    ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    const auto expected_size = static_cast<std::uint64_t>(info.st_size);

    const Chunker chunker(params);
    const std::size_t block = std::clamp<std::size_t>(
        static_cast<std::size_t>(std::min<std::uint64_t>(expected_size, kMaxBlockBytes)),
        kMinBlockBytes, kMaxBlockBytes);
    // The bytes carried from one block to the next are fewer than max_size, so a block always
    // ends up with at least one whole chunk or the end of the file.
    const std::size_t capacity = block + params.max_size;

    const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
    const bool threaded = expected_size >= kThreadedFrom && cores > 1;
    const std::size_t hashers = threaded ? std::clamp<std::size_t>(cores - 1, 1, 3) : 0;

    Sha256 whole_hash;
    Sha256* whole_ptr = whole == WholeDigest::Compute ? &whole_hash : nullptr;
    // The jobs outlive the pipeline, whose destructor joins the threads that use them.
    std::vector<Job> jobs(threaded ? hashers + 3 : 2);
    Pipeline pipeline(hashers, threaded ? whole_ptr : nullptr);

    // False when a stop was heard before every chunk of the job was visited.
    const auto retire = [&](Job& job) {
        if (pipeline.running()) {
            pipeline.wait(job);
        } else {
            hash_chunks(job);
            if (whole_ptr != nullptr) whole_ptr->update(chunked_bytes(job));
        }
        for (std::size_t i = 0; i < job.cuts.size(); ++i) {
            // A block of small chunks is a long list of visits: a stop is heard within it.
            if (i % kVisitsPerStopPoll == 0 && stop != nullptr && stop->load()) {
                job.cuts.clear();
                return false;
            }
            visit(job.base + job.cuts[i].start, ChunkRecord{job.cuts[i].length, job.digests[i]});
        }
        job.cuts.clear();
        return true;
    };

    std::uint64_t offset = 0;  // file offset of the next byte to read
    std::size_t sequence = 0;
    Job* previous = nullptr;
    bool at_end = false;
    while (!at_end) {
        if (stop != nullptr && stop->load()) {
            result.kind = ChunkFileResult::Kind::Stopped;
            return result;
        }
        Job& job = jobs[sequence % jobs.size()];
        if (sequence >= jobs.size() && !retire(job)) {
            result.kind = ChunkFileResult::Kind::Stopped;
            return result;
        }
        if (!job.buffer) job.buffer = std::make_unique_for_overwrite<std::byte[]>(capacity);

        std::size_t carried = 0;
        if (previous != nullptr) {
            carried = previous->used - previous->chunked_end;
            std::copy_n(previous->buffer.get() + previous->chunked_end, carried, job.buffer.get());
        }
        job.base = offset - carried;
        std::size_t got = 0;
        if (const std::optional<int> error = read_full(
                file.get(), std::span(job.buffer.get() + carried, capacity - carried), got)) {
            result.kind = ChunkFileResult::Kind::ReadFailed;
            result.error = *error;
            return result;
        }
        offset += got;
        at_end = carried + got < capacity;
        const std::size_t used = carried + got;
        job.used = used;

        std::size_t position = 0;
        while (used - position >= params.max_size || (at_end && position < used)) {
            const std::size_t length = chunker.cut(
                std::span<const std::byte>(job.buffer.get() + position, used - position));
            job.cuts.push_back(
                {static_cast<std::uint32_t>(position), static_cast<std::uint32_t>(length)});
            position += length;
        }
        job.chunked_end = position;
        if (pipeline.running()) pipeline.submit(job);
        previous = &job;
        ++sequence;
    }
    // Retire what is still in flight, oldest first.
    const std::size_t in_flight = std::min(sequence, jobs.size());
    for (std::size_t k = sequence - in_flight; k < sequence; ++k) {
        if (!retire(jobs[k % jobs.size()])) {
            result.kind = ChunkFileResult::Kind::Stopped;
            return result;
        }
    }

    result.size = offset;
    if (whole_ptr != nullptr) result.sha256_hex = whole_hash.finish_hex();
    return result;
}

}  // namespace ostrel::chunk
