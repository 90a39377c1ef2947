/*
 * Checks how a SHA-256 digest and an object kind turn into a path: the first two digits name a
 * directory, the whole digest names the file, and the kind decides just the suffix. The expected
 * paths are put together from one shared digest, both with and without the leading downloads
 * directory.
 */
#include "update/object_layout.h"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

// Written in lower case and beginning with ab, which is why the expected paths can spell out the
// ab directory.
constexpr std::string_view kDigest =
    "ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12";

TEST(ObjectLayout, EveryKindLiesBelowItsDigestsFirstTwoDigits) {
    const struct {
        ObjectKind kind;
        std::string_view suffix;
    } cases[] = {
        {ObjectKind::Raw, ""},
        {ObjectKind::Compressed, ".zst"},
        {ObjectKind::Frames, ".frames"},
        {ObjectKind::Chunks, ".chunks"},
        {ObjectKind::Pack, ".pack"},
        {ObjectKind::CompressedPack, ".pack.zst"},
        {ObjectKind::PackIndex, ".index"},
        {ObjectKind::Patch, ".patch"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(object_path(kDigest, c.kind),
                  "downloads/objects/ab/" + std::string(kDigest) + std::string(c.suffix));
        EXPECT_EQ(object_path_in_downloads(kDigest, c.kind),
                  "objects/ab/" + std::string(kDigest) + std::string(c.suffix));
    }
}

TEST(ObjectLayout, UpperCaseDigestsAreWrittenLower) {
    EXPECT_EQ(object_path("AB12CD34EF56AB12CD34EF56AB12CD34EF56AB12CD34EF56AB12CD34EF56AB12",
                          ObjectKind::Raw),
              "downloads/objects/ab/" + std::string(kDigest));
}

TEST(ObjectLayout, AnythingButADigestHasNoPath) {
    // In order: empty, one digit short, a path climbing upwards, 64 characters ending in a non-hex
    // g, and a good digest with a slash after it.
    for (const std::string_view bad :
         {std::string_view(""), kDigest.substr(1), std::string_view("../../etc/passwd"),
          std::string_view("ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab1g"),
          std::string_view("ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12/")}) {
        EXPECT_FALSE(object_path(bad, ObjectKind::Raw)) << bad;
    }
}

}  // namespace
}  // namespace ostrel
