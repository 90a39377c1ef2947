#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

// Whether an asset's `file` may be joined below `<root>/assets`: relative, no `..` component,
// naming a file (not empty, not ending in `/`, not only `.` components) and without NUL bytes.
bool is_valid_asset_path(std::string_view file);

// An RFC 3339 date-time ("2030-01-31T12:00:00Z", offsets and fractions allowed) as UNIX seconds,
// fractions cut off; nullopt when the text is anything else.
std::optional<std::int64_t> parse_rfc3339(std::string_view text);

// Whether `url` may name a mirror: "http://" or "https://", a host, and no space, control
// character or byte outside ASCII (the text goes into requests as it stands).
bool is_mirror_url(std::string_view url);

// Lower-cases ASCII letters; digests are compared after this on both sides.
std::string to_lower_ascii(std::string_view text);

}  // namespace ostrel
