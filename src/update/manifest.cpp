#include "update/manifest.h"

#include <algorithm>
#include <limits>
#include <new>
#include <nlohmann/json.hpp>
#include <utility>

#include "update/manifest_text.h"
#include "update/plain_json.h"

namespace ostrel {

namespace {

using json = nlohmann::json;

// What the next JSON value must be, decided by where the reader stands in the record.
// Refused: no value may come here (an array form with one value too many).
enum class Slot {
    Manifest,
    Version,
    Channels,
    Assets,
    Sequence,
    Expires,
    Loader,
    LoaderVersion,
    Channel,
    File,
    Sha256,
    Size,
    Chunks,
    ChunksSha256,
    Zst,
    ZstSize,
    ZstSha256,
    ZstFrames,
    ZstFramesSha256,
    Packs,
    PacksSha256,
    ZstPacks,
    ZstPacksSha256,
    Objects,
    Mirrors,
    Mirror,
    Unknown,
    Refused
};

enum class FrameKind {
    ManifestObject,
    ManifestArray,
    ChannelsObject,
    AssetsArray,
    ChannelObject,
    ChannelArray,
    LoaderObject,
    MirrorsArray,
};

// Bits of the known keys already seen in one object, for the duplicate rule.
enum SeenBit : unsigned {
    kSeenVersion = 1U << 0U,
    kSeenChannels = 1U << 1U,
    kSeenAssets = 1U << 2U,
    kSeenFile = 1U << 3U,
    kSeenSha256 = 1U << 4U,
    kSeenSize = 1U << 5U,
    kSeenSequence = 1U << 6U,
    kSeenExpires = 1U << 7U,
    kSeenChunks = 1U << 8U,
    kSeenChunksSha256 = 1U << 9U,
    kSeenZst = 1U << 10U,
    kSeenZstSize = 1U << 11U,
    kSeenZstSha256 = 1U << 12U,
    kSeenZstFrames = 1U << 13U,
    kSeenZstFramesSha256 = 1U << 14U,
    kSeenPacks = 1U << 15U,
    kSeenPacksSha256 = 1U << 16U,
    kSeenLoader = 1U << 17U,
    kSeenZstPacks = 1U << 18U,
    kSeenZstPacksSha256 = 1U << 19U,
    kSeenMirrors = 1U << 20U,
    kSeenObjects = 1U << 21U,
};

struct Frame {
    FrameKind kind = FrameKind::ManifestObject;
    unsigned seen = 0;             // object forms: known keys met so far
    std::size_t values = 0;        // array forms: values met so far
    Slot pending = Slot::Unknown;  // object forms: slot of the value after the last key
    std::string platform;          // ChannelsObject: the key whose Channel is being read
                                   // LoaderObject: the launcher's version
    Channel channel;  // ChannelObject / ChannelArray / LoaderObject: the record being filled
};

// Reads the manifest straight from the parser's events, so a duplicate key or the array form is
// seen as it happens and nothing but the records themselves is built. The stack of frames is at
// most four deep whatever the input; values under unknown keys are skipped with a counter, so a
// deeply nested hostile body costs no stack.
// A version is shown in the window and written into the run log: a control character (C0, DEL or
// C1, in UTF-8) could forge a log line or drive the terminal of whoever reads the log.
bool has_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F) return true;
        if (byte == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

class ManifestReader final : public json::json_sax_t {
  public:
    // Reserves room for as many assets as a body of this size could hold at most (each takes a
    // bracket and three values, eleven bytes at the least), up to a bound: address space that the
    // assets fill is never touched otherwise, and the list of a big release is not moved from one
    // doubled buffer to the next.
    explicit ManifestReader(std::size_t body_bytes) {
        constexpr std::size_t kMinAssetBytes = 11;
        constexpr std::size_t kMostReserved = std::size_t{1} << 16U;
        manifest_.assets.reserve(std::min(body_bytes / kMinAssetBytes, kMostReserved));
    }

    std::optional<Manifest> take() {
        if (!complete_) return std::nullopt;
        return std::move(manifest_);
    }

    bool null() override { return scalar(); }
    bool boolean(bool /*value*/) override { return scalar(); }
    bool number_integer(number_integer_t /*value*/) override { return scalar(); }
    bool number_float(number_float_t /*value*/, const string_t& /*text*/) override {
        return scalar();
    }
    bool binary(binary_t& /*value*/) override { return scalar(); }

    bool number_unsigned(number_unsigned_t value) override {
        if (skip_depth_ > 0) return true;
        const Slot slot = next_slot();
        if (slot == Slot::Unknown) return value_done();
        if (slot == Slot::Sequence) {
            if (value == 0) return false;  // a sequence starts at 1
            manifest_.sequence = value;
            return value_done();
        }
        if (slot == Slot::ZstSize) {
            top().channel.zst_size = value;
            return value_done();
        }
        if (slot != Slot::Size) return false;
        top().channel.size = value;
        return value_done();
    }

    bool string(string_t& value) override {
        if (skip_depth_ > 0) return true;
        const Slot slot = next_slot();
        switch (slot) {
            case Slot::Unknown:
                return value_done();
            case Slot::Version:
                if (has_control_character(value)) return false;
                manifest_.version = std::move(value);
                return value_done();
            case Slot::LoaderVersion:
                if (has_control_character(value)) return false;
                top().platform = std::move(value);
                return value_done();
            case Slot::File:
                top().channel.file = std::move(value);
                return value_done();
            case Slot::Sha256:
                top().channel.sha256 = std::move(value);
                return value_done();
            case Slot::Chunks:
                top().channel.chunks = std::move(value);
                return value_done();
            case Slot::ChunksSha256:
                top().channel.chunks_sha256 = std::move(value);
                return value_done();
            case Slot::Zst:
                top().channel.zst = std::move(value);
                return value_done();
            case Slot::ZstSha256:
                top().channel.zst_sha256 = std::move(value);
                return value_done();
            case Slot::ZstFrames:
                top().channel.zst_frames = std::move(value);
                return value_done();
            case Slot::ZstFramesSha256:
                top().channel.zst_frames_sha256 = std::move(value);
                return value_done();
            case Slot::Packs:
                manifest_.packs = std::move(value);
                return value_done();
            case Slot::PacksSha256:
                manifest_.packs_sha256 = std::move(value);
                return value_done();
            case Slot::ZstPacks:
                manifest_.zst_packs = std::move(value);
                return value_done();
            case Slot::ZstPacksSha256:
                manifest_.zst_packs_sha256 = std::move(value);
                return value_done();
            case Slot::Objects:
                manifest_.objects = std::move(value);
                return value_done();
            case Slot::Mirror:
                manifest_.mirrors.push_back(std::move(value));
                return value_done();
            case Slot::Expires:
                manifest_.expires = parse_rfc3339(value);
                if (!manifest_.expires) return false;
                return value_done();
            default:
                return false;
        }
    }

    bool start_object(std::size_t /*elements*/) override {
        if (skip_depth_ > 0) {
            ++skip_depth_;
            return true;
        }
        switch (next_slot()) {
            case Slot::Unknown:
                skip_depth_ = 1;
                return true;
            case Slot::Manifest:
                push(FrameKind::ManifestObject);
                return true;
            case Slot::Channels:
                push(FrameKind::ChannelsObject);
                return true;
            case Slot::Channel:
                push(FrameKind::ChannelObject);
                return true;
            case Slot::Loader:
                push(FrameKind::LoaderObject);
                return true;
            default:
                return false;
        }
    }

    bool start_array(std::size_t /*elements*/) override {
        if (skip_depth_ > 0) {
            ++skip_depth_;
            return true;
        }
        switch (next_slot()) {
            case Slot::Unknown:
                skip_depth_ = 1;
                return true;
            case Slot::Manifest:
                push(FrameKind::ManifestArray);
                return true;
            case Slot::Assets:
                push(FrameKind::AssetsArray);
                return true;
            case Slot::Channel:
                push(FrameKind::ChannelArray);
                return true;
            case Slot::Mirrors:
                push(FrameKind::MirrorsArray);
                return true;
            default:
                return false;
        }
    }

    bool key(string_t& name) override {
        if (skip_depth_ > 0) return true;
        Frame& frame = top();
        switch (frame.kind) {
            case FrameKind::ManifestObject:
                if (name == "version") return expect_key(frame, kSeenVersion, Slot::Version);
                if (name == "channels") return expect_key(frame, kSeenChannels, Slot::Channels);
                if (name == "assets") return expect_key(frame, kSeenAssets, Slot::Assets);
                if (name == "sequence") return expect_key(frame, kSeenSequence, Slot::Sequence);
                if (name == "expires") return expect_key(frame, kSeenExpires, Slot::Expires);
                if (name == "packs") return expect_key(frame, kSeenPacks, Slot::Packs);
                if (name == "packs_sha256") {
                    return expect_key(frame, kSeenPacksSha256, Slot::PacksSha256);
                }
                if (name == "zst_packs") return expect_key(frame, kSeenZstPacks, Slot::ZstPacks);
                if (name == "zst_packs_sha256") {
                    return expect_key(frame, kSeenZstPacksSha256, Slot::ZstPacksSha256);
                }
                if (name == "loader") return expect_key(frame, kSeenLoader, Slot::Loader);
                if (name == "mirrors") return expect_key(frame, kSeenMirrors, Slot::Mirrors);
                if (name == "objects") return expect_key(frame, kSeenObjects, Slot::Objects);
                frame.pending = Slot::Unknown;
                return true;
            case FrameKind::LoaderObject:
                if (name == "version") return expect_key(frame, kSeenVersion, Slot::LoaderVersion);
                if (name == "file") return expect_key(frame, kSeenFile, Slot::File);
                if (name == "sha256") return expect_key(frame, kSeenSha256, Slot::Sha256);
                if (name == "size") return expect_key(frame, kSeenSize, Slot::Size);
                frame.pending = Slot::Unknown;
                return true;
            case FrameKind::ChannelObject:
                if (name == "file") return expect_key(frame, kSeenFile, Slot::File);
                if (name == "sha256") return expect_key(frame, kSeenSha256, Slot::Sha256);
                if (name == "size") return expect_key(frame, kSeenSize, Slot::Size);
                if (name == "chunks") return expect_key(frame, kSeenChunks, Slot::Chunks);
                if (name == "chunks_sha256") {
                    return expect_key(frame, kSeenChunksSha256, Slot::ChunksSha256);
                }
                if (name == "zst") return expect_key(frame, kSeenZst, Slot::Zst);
                if (name == "zst_size") return expect_key(frame, kSeenZstSize, Slot::ZstSize);
                if (name == "zst_sha256") return expect_key(frame, kSeenZstSha256, Slot::ZstSha256);
                if (name == "zst_frames") return expect_key(frame, kSeenZstFrames, Slot::ZstFrames);
                if (name == "zst_frames_sha256") {
                    return expect_key(frame, kSeenZstFramesSha256, Slot::ZstFramesSha256);
                }
                frame.pending = Slot::Unknown;
                return true;
            case FrameKind::ChannelsObject:
                frame.platform = std::move(name);
                return true;
            default:
                return false;  // the parser never sends a key inside an array
        }
    }

    bool end_object() override {
        if (skip_depth_ > 0) return leave_skipped();
        Frame& frame = top();
        switch (frame.kind) {
            case FrameKind::ManifestObject:
                if ((frame.seen & (kSeenVersion | kSeenChannels)) !=
                    (kSeenVersion | kSeenChannels)) {
                    return false;
                }
                return finish_manifest();
            case FrameKind::ChannelsObject:
                frames_.pop_back();
                return value_done();
            case FrameKind::ChannelObject: {
                constexpr unsigned kAll = kSeenFile | kSeenSha256 | kSeenSize;
                if ((frame.seen & kAll) != kAll) return false;
                return finish_channel();
            }
            case FrameKind::LoaderObject: {
                constexpr unsigned kAll = kSeenVersion | kSeenFile | kSeenSha256 | kSeenSize;
                if ((frame.seen & kAll) != kAll) return false;
                LoaderBuild loader{std::move(frame.platform), std::move(frame.channel)};
                frames_.pop_back();
                manifest_.loader = std::move(loader);
                return value_done();
            }
            default:
                return false;
        }
    }

    bool end_array() override {
        if (skip_depth_ > 0) return leave_skipped();
        Frame& frame = top();
        switch (frame.kind) {
            case FrameKind::ManifestArray:
                // version and channels are required; assets may be left out.
                if (frame.values < 2) return false;
                return finish_manifest();
            case FrameKind::AssetsArray:
            case FrameKind::MirrorsArray:
                frames_.pop_back();
                return value_done();
            case FrameKind::ChannelArray:
                if (frame.values < 3) return false;
                return finish_channel();
            default:
                return false;
        }
    }

    bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                     const nlohmann::detail::exception& /*error*/) override {
        return false;
    }

  private:
    Frame& top() { return frames_.back(); }

    void push(FrameKind kind) {
        Frame frame;
        frame.kind = kind;
        frames_.push_back(std::move(frame));
    }

    static bool expect_key(Frame& frame, unsigned bit, Slot slot) {
        if ((frame.seen & bit) != 0U) return false;
        frame.seen |= bit;
        frame.pending = slot;
        return true;
    }

    // The slot that the value about to arrive fills.
    Slot next_slot() {
        if (frames_.empty()) return complete_ ? Slot::Refused : Slot::Manifest;
        Frame& frame = top();
        switch (frame.kind) {
            case FrameKind::ManifestObject:
            case FrameKind::ChannelObject:
            case FrameKind::LoaderObject:
                return frame.pending;
            case FrameKind::ManifestArray:
                switch (frame.values) {
                    case 0:
                        return Slot::Version;
                    case 1:
                        return Slot::Channels;
                    case 2:
                        return Slot::Assets;
                    default:
                        return Slot::Refused;
                }
            case FrameKind::ChannelArray:
                switch (frame.values) {
                    case 0:
                        return Slot::File;
                    case 1:
                        return Slot::Sha256;
                    case 2:
                        return Slot::Size;
                    default:
                        return Slot::Refused;
                }
            case FrameKind::ChannelsObject:
            case FrameKind::AssetsArray:
                return Slot::Channel;
            case FrameKind::MirrorsArray:
                return Slot::Mirror;
        }
        return Slot::Refused;
    }

    bool scalar() {
        if (skip_depth_ > 0) return true;
        if (next_slot() != Slot::Unknown) return false;
        return value_done();
    }

    // A value of the enclosing frame has been read completely.
    bool value_done() {
        if (frames_.empty()) return false;
        Frame& frame = top();
        switch (frame.kind) {
            case FrameKind::ManifestArray:
            case FrameKind::ChannelArray:
                ++frame.values;
                break;
            case FrameKind::ManifestObject:
            case FrameKind::ChannelObject:
            case FrameKind::LoaderObject:
                frame.pending = Slot::Unknown;
                break;
            default:
                break;
        }
        return true;
    }

    bool leave_skipped() {
        --skip_depth_;
        if (skip_depth_ > 0) return true;
        return value_done();
    }

    bool finish_channel() {
        Channel channel = std::move(top().channel);
        frames_.pop_back();
        Frame& parent = top();
        if (parent.kind == FrameKind::ChannelsObject) {
            // A platform named twice keeps the later build.
            manifest_.channels.insert_or_assign(std::move(parent.platform), std::move(channel));
        } else {
            manifest_.assets.push_back(std::move(channel));
        }
        return value_done();
    }

    bool finish_manifest() {
        frames_.pop_back();
        complete_ = true;
        return true;
    }

    std::vector<Frame> frames_;
    std::size_t skip_depth_ = 0;
    Manifest manifest_;
    bool complete_ = false;
};

// Refuses what no JSON reader may be given; the body is then read by the reader of plain bodies
// or, when that is unsure, by the general one.
bool admissible(std::string_view body) {
    if (body.size() > kMaxManifestBytes) return false;
    // The JSON reader would quietly drop a byte-order mark; a manifest is plain JSON text, which
    // has none.
    if (body.starts_with("\xEF\xBB\xBF")) return false;
    // JSON text never holds a raw NUL byte, not even inside strings, but the JSON reader takes one
    // for the end of input and would accept whatever follows it.
    return body.find('\0') == std::string_view::npos;
}

}  // namespace

std::optional<Manifest> read_manifest(std::string_view body) {
    if (!admissible(body)) return std::nullopt;
    try {
        ManifestReader reader(body.size());
        if (PlainJson(body, reader).read()) {
            if (std::optional<Manifest> manifest = reader.take()) return manifest;
        }
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    return read_manifest_general(body);
}

std::optional<Manifest> read_manifest_general(std::string_view body) {
    if (!admissible(body)) return std::nullopt;
    ManifestReader reader(body.size());
    try {
        const bool ok = json::sax_parse(body.data(), body.data() + body.size(), &reader,
                                        json::input_format_t::json, /*strict=*/true,
                                        /*ignore_comments=*/false);
        if (!ok) return std::nullopt;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    return reader.take();
}

const Channel* find_platform_build(const Manifest& manifest) {
    const auto found = manifest.channels.find(std::string(kPlatform));
    return found == manifest.channels.end() ? nullptr : &found->second;
}

float download_size_mib(const Manifest& manifest) {
    // A sum past 2^64 bytes is a nonsense manifest; it stays at the top instead of wrapping round
    // to a small, plausible-looking size.
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t total = 0;
    const auto add = [&total](std::uint64_t size) {
        total = size > kMax - total ? kMax : total + size;
    };
    if (const Channel* build = find_platform_build(manifest)) add(build->size);
    for (const Channel& asset : manifest.assets) add(asset.size);
    return static_cast<float>(total) * 0x1p-20F;
}

}  // namespace ostrel
