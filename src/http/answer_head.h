// What the head of an answer says about its body: where its bytes belong (Content-Range), how
// long it is and what frames it, and whether it is encoded. Read once per answer; the driver,
// the workers and the probe decide from the same reading.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace velloran {

// Status line and headers of an answer, as received (the body is not part of it).
struct ResponseHead {
  std::uint16_t status = 0;
  std::string final_url;
  // Header names in lower case, values with surrounding blanks removed, in arrival order.
  std::vector<std::pair<std::string, std::string>> headers;

  // A header's value, only when it is usable (tab or visible ASCII only). The lines of one name
  // are one list: their values joined with ", " in arrival order (lines that repeat one value
  // are that value once), so a second line is never left unread.
  [[nodiscard]] std::optional<std::string> header(std::string_view lower_name) const;
};

struct ContentRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::optional<std::uint64_t> total;
  bool operator==(const ContentRange&) const = default;
};

// The largest length a file can be given (off_t). No size or offset a server names goes past it.
inline constexpr std::uint64_t max_file_length = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

struct AnswerHead {
  std::uint16_t status = 0;
  // The span a Content-Range names ("bytes 0-99/1000"), as it parses: no relation of its
  // numbers is checked here.
  std::optional<ContentRange> range;
  // The size a refusal names ("bytes */1000", the Content-Range of a 416).
  std::optional<std::uint64_t> unsatisfied_total;
  // The body's length as the answer frames it: its Content-Length, unless a Transfer-Encoding
  // frames the body (which then wins, as HTTP/1.1 says).
  std::optional<std::uint64_t> length;
  bool framed_by_coding = false;  // a Transfer-Encoding frames the body
  bool two_lengths = false;       // Content-Length headers with different values
  // A transfer coding other than chunked ("gzip, chunked"): the body is that coding's bytes.
  bool transfer_coded = false;
  // A Content-Encoding other than identity, or a transfer coding: the bytes are not the file's.
  bool encoded = false;

  // The number of bytes the range names, when they can lie in a file: start <= end, end below
  // the largest file length and below the total it names. Nothing otherwise, so that no
  // arithmetic on a server's numbers wraps around.
  [[nodiscard]] std::optional<std::uint64_t> span() const;
  // The range can be placed: its span can lie in a file, and a Content-Length, when the answer
  // has one, is that span's length.
  [[nodiscard]] bool placeable() const;
};

[[nodiscard]] AnswerHead read_answer_head(const ResponseHead& head);

// "bytes a-b/n" or "bytes a-b/*"; nothing when it does not parse.
[[nodiscard]] std::optional<ContentRange> parse_content_range(std::string_view value);
// "bytes */n": the size a server names when it refuses a range; nothing for any other text.
[[nodiscard]] std::optional<std::uint64_t> parse_unsatisfied_range(std::string_view value);

}  // namespace velloran
