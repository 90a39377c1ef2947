#include "compress/overlapped_decoder.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace ostrel::compress {

namespace {

// Whole frames travel between the stages in jobs of up to this many raw bytes (one frame at
// least): a thread that wakes for a job has most of a millisecond of work, rather than a tenth of
// one per frame of ours, and wakes that much less often; and the bytes it decoded are few enough
// to be still in its cache when it writes them, and often when it hashes them. 1 MiB jobs measured
// the same, with more memory.
constexpr std::size_t kJobBytes = 512U * 1024U;
// Jobs between the stages: enough that both decoding threads work ahead of the sink while one
// of them holds a slow job, or is off its core a moment; few enough that what waits stays within
// a few MiB for frames of at most 1 MiB, as ours are.
constexpr std::size_t kJobs = 8;

struct Mark {
    std::uint64_t in = 0;
    std::uint64_t out = 0;
};

enum class JobState {
    Free,
    Compressed,  // whole frames wait for a decoding thread
    Decoding,
    Ready,  // decompressed bytes wait for the sink
    Failed,
};

// One frame of a job, or bytes the decoder decompressed itself.
struct Part {
    std::size_t compressed = 0;
    std::size_t raw = 0;
    Mark mark;  // where the frames before this one end
};

struct Job {
    std::vector<std::byte> compressed;
    std::vector<std::byte> raw;
    std::vector<Part> parts;
    std::size_t decoded = 0;  // parts that came out whole, from the first
    bool unplaced = false;    // placing the decoded parts failed: none of them goes on
    JobState state = JobState::Free;
};

}  // namespace

// Once started, the feeding thread only finds whole frames and copies each into a job; decoding
// threads (two where there are two cores) decompress jobs as they come, any of them at once,
// place what they decompressed (writing it to the file) at once, and whichever finishes a job
// while no other thread has the sink's part takes it and passes the ready jobs to the sink in
// order. Decompressing is the heavy part: one core no longer bounds it.
// A thread of its own for the sink would be one more to share two cores with, and would read the
// bytes from the other core's cache; the thread that decoded them often still holds them. Jobs
// are numbered from the start, so that a number names one job for good while its slot in the
// ring goes round.
struct OverlappedDecoder::Impl {
    std::unique_ptr<FrameDecoder> decoder;
    FrameDecoder::Sink sink;
    Progress progress;
    Place place;
    FrameDecoder::Sink inline_sink;  // for bytes decoded inline: placed, then the sink
    FrameDecoder::Sink relay;        // for bytes the decoder decompresses itself (the stream)
    bool threaded = false;
    std::size_t inline_bytes = 0;

    std::array<Job, kJobs> jobs;
    std::uint64_t filled = 0;  // jobs handed over
    bool open = false;         // job(filled) takes frames on the feeding thread
    std::size_t open_raw = 0;
    std::uint64_t decoding = 0;  // the next job a decoding thread looks at
    std::uint64_t sunk = 0;      // jobs through the sink (or passed over after a refusal)
    Mark reported;               // the last mark given to `progress`, by the sink's part
    // The feeding thread's own: when the threads started, where the file stood then, and how
    // long it waited for a free job since.
    std::chrono::steady_clock::time_point started_at;
    std::uint64_t started_out = 0;
    std::chrono::steady_clock::duration waited{};

    // One condition per kind of wait, so that a hand-over wakes only the threads it concerns.
    std::mutex mutex;
    std::condition_variable job_free;        // the feeding thread waits for room
    std::condition_variable job_compressed;  // decoding threads wait for a frame
    // The first failure in the jobs (a frame that would not decompress, or the sink's refusal),
    // and the decoder's own on the feeding thread, which lies after every job handed over. Both
    // read under the mutex.
    Status failed = Status::Ok;
    Status fed = Status::Ok;
    bool refused = false;    // nothing more goes to the sink
    Mark refused_at;         // the frame end before the job it stopped at
    bool closing = false;    // no more jobs will come; finish those there are and end
    bool abandoned = false;  // end at once
    std::vector<std::thread> decoders;
    bool sinking = false;  // a thread has the sink's part

    Impl(std::unique_ptr<FrameDecoder> d, FrameDecoder::Sink s, Progress p, Place w)
        : decoder(std::move(d)), sink(std::move(s)), progress(std::move(p)), place(std::move(w)) {
        relay = [this](std::span<const std::byte> bytes) { return hand_over_raw(bytes); };
        inline_sink = place ? FrameDecoder::Sink([this](std::span<const std::byte> bytes) {
            // The decoder counts bytes as decompressed once the sink took them.
            return place(decoder->bytes_out(), bytes) && sink(bytes);
        })
                            : sink;
    }

    Job& job(std::uint64_t number) { return jobs[number % kJobs]; }

    // The first failure in the order of the form.
    Status failure() const { return failed != Status::Ok ? failed : fed; }

    void report(Mark mark) {
        if (!progress || mark.out <= reported.out) return;
        reported = mark;
        progress(mark.in, mark.out);
    }

    void start() {
        const unsigned cores = std::thread::hardware_concurrency();
        const std::size_t count = cores > 1 ? 2 : 1;
        std::vector<std::unique_ptr<FrameContext>> contexts;
        for (std::size_t i = 0; i < count; ++i) {
            contexts.push_back(std::make_unique<FrameContext>());
            if (!contexts.back()->usable()) return;  // decoding inline is slower, never wrong
        }
        closing = false;
        abandoned = false;
        filled = decoding = sunk = 0;
        open = false;
        try {
            for (auto& context : contexts) {
                decoders.emplace_back([this, c = std::move(context)] { run_decoder(*c); });
            }
        } catch (const std::system_error&) {
            // No thread to be had: those that started end, and decoding goes on inline.
            {
                std::lock_guard lock(mutex);
                abandoned = true;
            }
            wake_all();
            join_all();
            return;
        }
        decoder->defer_whole_frames([this](std::span<const std::byte> frame, std::size_t size) {
            return hand_over_frame(frame, size);
        });
        threaded = true;
        started_at = std::chrono::steady_clock::now();
        started_out = decoder->bytes_out();
        waited = {};
    }

    void wake_all() {
        job_free.notify_all();
        job_compressed.notify_all();
    }

    void join_all() {
        for (std::thread& thread : decoders) thread.join();
        decoders.clear();
    }

    // On the feeding thread: waits for a free job. False once nothing more is wanted.
    bool reserve() {
        std::unique_lock lock(mutex);
        const auto ready = [this] { return abandoned || refused || filled - sunk < kJobs; };
        if (!ready()) {
            const auto since = std::chrono::steady_clock::now();
            job_free.wait(lock, ready);
            waited += std::chrono::steady_clock::now() - since;
        }
        return !abandoned && !refused;
    }

    // On the feeding thread: the job being filled goes to the decoding threads.
    void close_job() {
        if (!open) return;
        open = false;
        {
            std::lock_guard lock(mutex);
            job(filled).state = JobState::Compressed;
            ++filled;
        }
        job_compressed.notify_one();
    }

    // On the feeding thread: a whole frame to decompress joins the job being filled.
    bool hand_over_frame(std::span<const std::byte> frame, std::size_t raw_size) {
        // The decoder moves its frame end on only after the frame was handed over.
        const Mark mark{decoder->frame_end_in(), decoder->frame_end_out()};
        if (open && open_raw + raw_size > kJobBytes) close_job();
        if (!open) {
            if (!reserve()) return false;
            // Only this thread fills, and the slot is free: it is this thread's until handed.
            Job& next = job(filled);
            next.compressed.clear();
            next.parts.clear();
            next.unplaced = false;
            open = true;
            open_raw = 0;
        }
        Job& next = job(filled);
        next.compressed.insert(next.compressed.end(), frame.begin(), frame.end());
        next.parts.push_back({frame.size(), raw_size, mark});
        open_raw += raw_size;
        if (open_raw >= kJobBytes) close_job();
        return true;
    }

    // On the feeding thread: bytes the decoder decompressed itself, in order after the frames.
    bool hand_over_raw(std::span<const std::byte> bytes) {
        const Mark mark{decoder->frame_end_in(), decoder->frame_end_out()};
        close_job();
        if (!reserve()) return false;
        if (place && !place(decoder->bytes_out(), bytes)) return false;
        Job& next = job(filled);
        next.raw.assign(bytes.begin(), bytes.end());
        next.parts.assign(1, Part{0, bytes.size(), mark});
        next.decoded = 1;
        next.unplaced = false;
        std::unique_lock lock(mutex);
        next.state = JobState::Ready;
        ++filled;
        sink_ready(lock);
        return true;
    }

    void run_decoder(FrameContext& context) {
        std::unique_lock lock(mutex);
        for (;;) {
            // Jobs before the sink's are done, and bytes decompressed already need no thread.
            decoding = std::max(decoding, sunk);
            while (decoding < filled && job(decoding).state != JobState::Compressed) ++decoding;
            if (abandoned) return;
            if (decoding == filled) {
                if (closing) return;
                job_compressed.wait(lock);
                continue;
            }
            Job& taken = job(decoding++);
            taken.state = JobState::Decoding;
            // After a failure nothing more reaches the sink: the frames are only passed over.
            const bool go = !refused;
            lock.unlock();
            std::size_t raw_size = 0;
            for (const Part& part : taken.parts) raw_size += part.raw;
            taken.raw.resize(raw_size);
            taken.decoded = 0;
            std::size_t in = 0;
            std::size_t out = 0;
            for (const Part& part : taken.parts) {
                if (!go || !context.decode(std::span(taken.compressed).subspan(in, part.compressed),
                                           std::span(taken.raw).subspan(out, part.raw))) {
                    break;
                }
                ++taken.decoded;
                in += part.compressed;
                out += part.raw;
            }
            taken.unplaced = go && place && out > 0 &&
                             !place(taken.parts.front().mark.out, std::span(taken.raw).first(out));
            lock.lock();
            taken.state = taken.decoded == taken.parts.size() ? JobState::Ready : JobState::Failed;
            sink_ready(lock);
        }
    }

    // With the mutex held: the jobs that are done go through the sink in order, unless another
    // thread has that part already (it sees every job that becomes done while it has it).
    void sink_ready(std::unique_lock<std::mutex>& lock) {
        if (sinking) return;
        sinking = true;
        while (!abandoned && sunk < filled) {
            Job& next = job(sunk);
            if (next.state != JobState::Ready && next.state != JobState::Failed) break;
            const bool go = !refused;
            lock.unlock();
            // The parts that came out whole go through, each alone, as the decoder would have
            // given them: before each, every frame before it went through.
            std::size_t part = 0;
            std::size_t out = 0;
            bool taken = !next.unplaced;
            for (; go && taken && part < next.decoded; ++part) {
                const Part& piece = next.parts[part];
                report(piece.mark);
                if (piece.raw > 0 && !sink(std::span(next.raw).subspan(out, piece.raw))) {
                    taken = false;
                    break;
                }
                out += piece.raw;
            }
            lock.lock();
            if (go && (!taken || part < next.parts.size())) {
                refused = true;
                refused_at = next.parts[part].mark;
                // A frame that would not decompress is the form's fault; a refusal the sink's.
                failed = taken ? Status::Corrupt : Status::Stopped;
            }
            next.state = JobState::Free;
            ++sunk;
            job_free.notify_one();
        }
        sinking = false;
    }

    Status stop(bool want_rest) {
        if (!threaded) return fed;
        if (want_rest) close_job();
        open = false;
        {
            std::lock_guard lock(mutex);
            if (want_rest) {
                closing = true;
            } else {
                abandoned = true;
            }
        }
        wake_all();
        join_all();
        threaded = false;
        // Inline from here on; a later start() begins new jobs.
        decoder->defer_whole_frames({});
        fed = failure();
        return fed;
    }

    // The decoder's own failure on the feeding thread joins those of the other threads.
    Status note(Status result) {
        std::lock_guard lock(mutex);
        if (fed == Status::Ok) fed = result;
        return failure();
    }
};

OverlappedDecoder::OverlappedDecoder(std::unique_ptr<FrameDecoder> decoder, FrameDecoder::Sink sink,
                                     Progress progress, Place place)
    : impl_(std::make_unique<Impl>(std::move(decoder), std::move(sink), std::move(progress),
                                   std::move(place))) {}

OverlappedDecoder::~OverlappedDecoder() {
    impl_->stop(false);
}

OverlappedDecoder::Status OverlappedDecoder::feed(std::span<const std::byte> bytes) {
    Impl& d = *impl_;
    if (!d.threaded) {
        if (d.fed != Status::Ok) return d.fed;
        const std::size_t take = std::min(bytes.size(), kInlineBytes - d.inline_bytes);
        if (take > 0) {
            d.fed = d.decoder->feed(bytes.first(take), d.inline_sink);
            d.inline_bytes += take;
            bytes = bytes.subspan(take);
            if (d.fed == Status::Ok) {
                d.report({d.decoder->frame_end_in(), d.decoder->frame_end_out()});
            }
        }
        if (bytes.empty() || d.fed != Status::Ok) return d.fed;
        d.start();
        if (!d.threaded) {
            d.fed = d.decoder->feed(bytes, d.inline_sink);
            if (d.fed == Status::Ok) {
                d.report({d.decoder->frame_end_in(), d.decoder->frame_end_out()});
            }
            return d.fed;
        }
    }
    {
        std::lock_guard lock(d.mutex);
        if (d.failure() != Status::Ok) return d.failure();
    }
    return d.note(d.decoder->feed(bytes, d.relay));
}

OverlappedDecoder::Status OverlappedDecoder::drain() {
    return impl_->stop(true);
}

const FrameDecoder& OverlappedDecoder::decoder() const {
    return *impl_->decoder;
}

std::uint64_t OverlappedDecoder::frame_end_in() const {
    return impl_->refused ? impl_->refused_at.in : impl_->decoder->frame_end_in();
}

OverlappedDecoder::Pace OverlappedDecoder::pace() const {
    const Impl& d = *impl_;
    if (!d.threaded) return {};
    return {d.decoder->bytes_out() - d.started_out, std::chrono::steady_clock::now() - d.started_at,
            d.waited};
}

std::uint64_t OverlappedDecoder::frame_end_out() const {
    return impl_->refused ? impl_->refused_at.out : impl_->decoder->frame_end_out();
}

}  // namespace ostrel::compress
