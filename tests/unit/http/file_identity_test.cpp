#include <gtest/gtest.h>

#include "http/file_identity.h"

using namespace velloran;

// A later answer against what the first said the file is: only its own word for a new version
// (a new strong ETag) makes another size another version; validators that differ with the same
// size are another version; what a side lacks says nothing.
TEST(FileIdentity, ALaterAnswerIsTheFileAnotherVersionOrInDoubt) {
  const FileValidators tagged{"\"p1\"", std::nullopt};
  const FileValidators dated{std::nullopt, "Mon, 01 Dec 2025 10:00:00 GMT"};
  struct Case {
    const char* name;
    KnownFile known;
    std::optional<std::uint64_t> size;
    FileValidators stated;
    Identity identity;
  } cases[] = {
      {"the same size and tag", {100, 0, tagged}, 100, tagged, Identity::same},
      {"no size: nothing differs", {100, 0, tagged}, std::nullopt, tagged, Identity::same},
      {"the tag left out, the same size", {100, 0, tagged}, 100, {}, Identity::same},
      {"a new tag, the same size", {100, 0, tagged}, 100, {"\"p2\"", std::nullopt}, Identity::another_version},
      {"a new date, the same size", {100, 0, dated}, 100, {std::nullopt, "Tue, 02 Dec 2025 10:00:00 GMT"},
       Identity::another_version},
      {"a new strong tag, another size", {100, 0, tagged}, 66, {"\"p2\"", std::nullopt}, Identity::another_version},
      {"a new weak tag, another size", {100, 0, tagged}, 66, {"W/\"p2\"", std::nullopt}, Identity::unproven},
      {"no tag, another size", {100, 0, tagged}, 66, {}, Identity::unproven},
      {"an empty answer", {100, 0, tagged}, 0, {}, Identity::unproven},
      {"the same tag, another size", {100, 0, tagged}, 1000, tagged, Identity::unproven},
      {"a tag where none was known, another size", {100, 0, dated}, 66, {"\"x\"", std::nullopt},
       Identity::unproven},
      {"fewer bytes than the pieces held", {std::nullopt, 2048, tagged}, 31, {}, Identity::unproven},
      {"at least the bytes the pieces held", {std::nullopt, 2048, tagged}, 4096, tagged, Identity::same},
  };
  for (const auto& c : cases) EXPECT_EQ(identity_of(c.known, c.size, c.stated), c.identity) << c.name;

  // An encoded whole answer's length is the coding's, not the file's.
  const auto encoded = read_answer_head(ResponseHead{200, "", {{"content-length", "66"}, {"content-encoding", "gzip"}}});
  EXPECT_EQ(whole_size(encoded), std::nullopt);
  const auto plain = read_answer_head(ResponseHead{200, "", {{"content-length", "66"}}});
  EXPECT_EQ(whole_size(plain), 66u);
}
