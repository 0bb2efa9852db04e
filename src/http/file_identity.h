// What a download's first answer said its file is (its size and its validators), and whether a
// later answer offered as the whole file is that file, another version that proves itself, or
// neither: a page in its place (a busy server's "too many connections", an empty answer, a
// login page behind a redirect), which is never taken as the file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "http/driver.h"
#include "http/validators.h"

namespace velloran {

struct KnownFile {
  std::optional<std::uint64_t> total;  // the size first named, when one was
  std::uint64_t at_least = 0;          // bytes the file is known to hold (pieces of a size not named)
  FileValidators validators;           // validators_of the first answer, or those stored
};

enum class Identity {
  same,             // nothing it names differs from what is known
  another_version,  // other validators with the same size, or another size with a new strong entity tag
  unproven,         // another size and nothing that proves a new version
};

// The size a whole answer gives the file: its length, unless it is encoded (the coding's length).
[[nodiscard]] std::optional<std::uint64_t> whole_size(const AnswerHead& answer);

// A whole answer (200), or the size and validators any answer names, against what is known.
[[nodiscard]] Identity identity_of(const KnownFile& known, std::optional<std::uint64_t> size,
                                   const FileValidators& stated);
[[nodiscard]] Identity identity_of_whole(const KnownFile& known, const ResponseHead& head, const AnswerHead& answer);

// What an answer in doubt came to once asked again: the answer to take as the whole file (with
// what it is), or the failure of an attempt that found no file.
struct Confirmation {
  std::unique_ptr<HttpResponse> whole;
  Identity identity = Identity::unproven;
  std::optional<HttpOutcome> failure;
};

// An answer named `doubted` bytes where another size is known, with nothing that proves a new
// version. The same address is asked again without a Range (and without following a redirect):
// an answer that is the known file is taken; one that again names `doubted` bytes proves the
// file is another now; anything else makes the attempt a failure, retried later, and nothing of
// it is written.
[[nodiscard]] asio::awaitable<Confirmation> confirm_whole_file(const HttpTransfer& t, const std::string& url,
                                                               const KnownFile& known,
                                                               std::optional<std::uint64_t> doubted,
                                                               const std::string& part);

// The failure of an attempt whose answer is not the file.
[[nodiscard]] std::string not_the_file_text(std::optional<std::uint64_t> size, std::optional<std::uint64_t> known);

}  // namespace velloran
