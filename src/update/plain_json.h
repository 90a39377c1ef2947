#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

// Sends the reader the same events as the general JSON reader would, for a body written the way
// publishers write manifests: strings of printable ASCII without escapes, numbers that are plain
// unsigned integers, and literals. That is most of the reading time of a big release, spent a
// byte at a time in the general reader. Anything else, including anything the reader refuses, is
// left to the general reader, which then decides: this one only ever answers "read", so it cannot
// be looser or stricter than the general reader.
template <class Reader>
class PlainJson {
  public:
    PlainJson(std::string_view body, Reader& reader)
        : at_(body.data()), end_(body.data() + body.size()), reader_(reader) {}

    // Whether the whole body was read with every event taken. Nesting is followed on a stack of
    // its own, so that a deeply nested body costs no call stack.
    bool read() {
        skip_space();
        for (;;) {
            // A value is due here.
            if (!value()) return false;
            if (opened_) {
                skip_space();
                const bool empty = at_ != end_ && *at_ == (open_.back() == '{' ? '}' : ']');
                if (!empty) {
                    if (open_.back() == '{' && !key()) return false;
                    continue;
                }
            }
            // After a value: a separator, the end of containers, or the end of the body.
            for (;;) {
                skip_space();
                if (open_.empty()) return at_ == end_;
                if (at_ == end_) return false;
                const char c = *at_++;
                if (c == ',') {
                    skip_space();
                    if (open_.back() == '{' && !key()) return false;
                    break;
                }
                if (c != (open_.back() == '{' ? '}' : ']')) return false;
                open_.pop_back();
                if (!(c == '}' ? reader_.end_object() : reader_.end_array())) return false;
            }
        }
    }

  private:
    void skip_space() {
        while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
    }

    // A key, its colon and the space up to its value.
    bool key() {
        if (at_ == end_ || *at_ != '"' || !text()) return false;
        if (!reader_.key(text_)) return false;
        skip_space();
        if (at_ == end_ || *at_ != ':') return false;
        ++at_;
        skip_space();
        return true;
    }

    // One scalar, or the opening of a container (opened_), whose members read() then reads.
    bool value() {
        opened_ = false;
        if (at_ == end_) return false;
        switch (*at_) {
            case '{':
            case '[': {
                const char open = *at_++;
                if (!(open == '{' ? reader_.start_object(kUnknownSize)
                                  : reader_.start_array(kUnknownSize))) {
                    return false;
                }
                open_.push_back(open);
                opened_ = true;
                return true;
            }
            case '"':
                return text() && reader_.string(text_);
            case 't':
                return literal("true") && reader_.boolean(true);
            case 'f':
                return literal("false") && reader_.boolean(false);
            case 'n':
                return literal("null") && reader_.null();
            default:
                return number();
        }
    }

    // A string from its opening quote; unsure of escapes, control characters and non-ASCII bytes.
    bool text() {
        const char* start = ++at_;
        // Eight bytes at a time while none of them is a quote, a backslash, a control character or
        // outside ASCII; the loop below looks at the word that has one, byte by byte.
        constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
        constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
        const auto below = [](std::uint64_t word, std::uint64_t byte) {
            return (word - kOnes * byte) & ~word & kHighs;
        };
        while (end_ - at_ >= 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, at_, sizeof word);
            const std::uint64_t special =
                below(word ^ (kOnes * '"'), 1) | below(word ^ (kOnes * '\\'), 1) |
                below(word ^ (kOnes * 0x7F), 1) | below(word, 0x20) | (word & kHighs);
            if (special != 0) break;
            at_ += 8;
        }
        while (at_ != end_ && *at_ != '"') {
            const auto c = static_cast<unsigned char>(*at_);
            if (c < 0x20 || c > 0x7E || c == '\\') return false;
            ++at_;
        }
        if (at_ == end_) return false;
        text_.assign(start, at_);
        ++at_;
        return true;
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - at_) < word.size() ||
            std::string_view(at_, word.size()) != word) {
            return false;
        }
        at_ += word.size();
        return true;
    }

    // Digits without a sign, leading zero, fraction or exponent, that fit in 64 bits.
    bool number() {
        const char* start = at_;
        std::uint64_t value = 0;
        while (at_ != end_ && *at_ >= '0' && *at_ <= '9') {
            const auto digit = static_cast<std::uint64_t>(*at_ - '0');
            if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
            value = value * 10 + digit;
            ++at_;
        }
        if (at_ == start || (*start == '0' && at_ - start > 1)) return false;
        if (at_ != end_ && (*at_ == '.' || *at_ == 'e' || *at_ == 'E')) return false;
        return reader_.number_unsigned(value);
    }

    // What the general reader passes as the size of a container it has not read yet.
    static constexpr std::size_t kUnknownSize = static_cast<std::size_t>(-1);

    const char* at_;
    const char* end_;
    Reader& reader_;
    std::string text_;
    std::vector<char> open_;  // '{' or '[' of every container not closed yet
    bool opened_ = false;     // the last value read opened a container
};

}  // namespace ostrel
