// Builds download records from arbitrary bytes (texts with any bytes, any numbers, doubles from
// raw bits), writes them as the download list and in the compact form, and reads them back.
// Whatever the writers accept must read back, equal to the record as cleaning leaves it.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "store/download_clean.h"
#include "store/download_read.h"
#include "store/download_write.h"

namespace {

using velloran::Download;

// Aborting is what the fuzzer records as a crash, so the detail is printed first to show the
// failing text. The arguments are evaluated even when the condition holds, so a detail must be
// valid to build in both cases.
void check(bool condition, const char* what, const std::string& detail) {
  if (condition) return;
  std::fprintf(stderr, "%s\n%s\n", what, detail.c_str());
  std::abort();
}

// Up to 24 raw bytes, so the result may be empty, hold NULs or be invalid UTF-8. The provider can
// end it early, which leaves input for the fields that follow.
std::string text(FuzzedDataProvider& in) { return in.ConsumeRandomLengthString(24); }

// One bool is drawn before the text, which keeps an absent value and a present but empty one as
// two separate cases.
std::optional<std::string> opt_text(FuzzedDataProvider& in) {
  if (!in.ConsumeBool()) return std::nullopt;
  return text(in);
}

template <class T>
std::optional<T> opt_int(FuzzedDataProvider& in) {
  if (!in.ConsumeBool()) return std::nullopt;
  return in.ConsumeIntegral<T>();
}

// Copying 64 drawn bits into a double reaches NaN, the infinities, negative zero and subnormals as
// well as ordinary numbers.
double any_double(FuzzedDataProvider& in) {
  const auto bits = in.ConsumeIntegral<std::uint64_t>();
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// Fields are drawn in order from one shared provider, so adding or moving a draw changes the
// record an existing input produces. An exhausted provider still returns zeros, empty texts or the
// lower bound of a range, so even a short input gives a complete record.
Download build(FuzzedDataProvider& in) {
  Download d;
  d.id = text(in);
  // The bounds of the three enum draws are written by hand: a value above 2 here, 7 for the
  // category or 8 for the status is not produced until its bound is raised.
  d.kind = static_cast<velloran::DownloadKind>(in.ConsumeIntegralInRange<int>(0, 2));
  d.url = text(in);
  d.pageUrl = opt_text(in);
  d.title = text(in);
  d.fileName = text(in);
  d.dir = text(in);
  d.category = static_cast<velloran::Category>(in.ConsumeIntegralInRange<int>(0, 7));
  d.status = static_cast<velloran::DownloadStatus>(in.ConsumeIntegralInRange<int>(0, 8));
  d.total = in.ConsumeIntegral<std::uint64_t>();
  d.done = in.ConsumeIntegral<std::uint64_t>();
  d.speed = in.ConsumeIntegral<std::uint64_t>();
  d.eta = opt_int<std::uint64_t>(in);
  d.connections = in.ConsumeIntegral<std::uint32_t>();
  d.maxConnections = in.ConsumeIntegral<std::uint32_t>();
  d.resumable = in.ConsumeBool();
  for (int n = in.ConsumeIntegralInRange<int>(0, 3); n > 0; --n) {
    d.segments.push_back({in.ConsumeIntegral<std::uint64_t>(), in.ConsumeIntegral<std::uint64_t>(),
                          in.ConsumeIntegral<std::uint64_t>()});
  }
  d.error = opt_text(in);
  d.retries = in.ConsumeIntegral<std::uint32_t>();
  d.createdAt = in.ConsumeIntegral<std::int64_t>();
  d.finishedAt = opt_int<std::int64_t>(in);
  d.queue = text(in);
  d.priority = in.ConsumeIntegral<std::int64_t>();
  // The right side of an assignment is evaluated first, so each value is drawn before its name. A
  // repeated name overwrites, so three rounds can leave fewer headers.
  for (int n = in.ConsumeIntegralInRange<int>(0, 3); n > 0; --n) d.headers[text(in)] = text(in);
  d.cookies = opt_text(in);
  d.etag = opt_text(in);
  d.lastModified = opt_text(in);
  d.mime = opt_text(in);
  d.media = {opt_text(in), opt_text(in), opt_text(in), opt_int<std::uint32_t>(in)};
  for (int n = in.ConsumeIntegralInRange<int>(0, 2); n > 0; --n) {
    d.torrentFiles.push_back({in.ConsumeIntegral<std::uint64_t>(), text(in), in.ConsumeIntegral<std::uint64_t>(),
                              in.ConsumeBool()});
  }
  d.infoHash = opt_text(in);
  d.peers = opt_int<std::uint32_t>(in);
  d.uploadSpeed = opt_int<std::uint64_t>(in);
  if (in.ConsumeBool()) {
    velloran::Checksum c;
    c.algo = text(in);
    c.expected = opt_text(in);
    c.actual = opt_text(in);
    if (in.ConsumeBool()) c.ok = in.ConsumeBool();
    d.checksum = c;
  }
  d.thumbnail = opt_text(in);
  d.autoName = in.ConsumeBool();
  d.torrentFile = opt_text(in);
  for (int n = in.ConsumeIntegralInRange<int>(0, 2); n > 0; --n) {
    velloran::JarCookie c;
    c.domain = text(in);
    c.path = text(in);
    c.secure = in.ConsumeBool();
    c.httpOnly = in.ConsumeBool();
    c.expires = any_double(in);
    c.name = text(in);
    c.value = text(in);
    d.cookieJar.push_back(c);
  }
  d.description = text(in);
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<Download> list;
  for (int n = in.ConsumeIntegralInRange<int>(1, 3); n > 0; --n) list.push_back(build(in));

  // The raw list goes to the writers and this cleaned copy is what must come back, so cleaning has
  // to happen somewhere between writing and reading.
  std::vector<Download> expected = list;
  for (auto& d : expected) velloran::clean_download(d);
  // Cleaning is done once: a cleaned record has nothing left to change.
  for (auto d : expected) check(!velloran::clean_download(d), "cleaning a cleaned record changed it", "");

  std::string file;
  velloran::serialize_download_list(list, file);
  auto back = velloran::deserialize_download_list(file);
  check(back.ok(), "the written list does not read back", back.ok() ? file : back.error().to_string() + "\n" + file);
  check(back.value() == expected, "the list read back differs from the cleaned records", file);

  for (std::size_t i = 0; i < list.size(); ++i) {
    std::string compact;
    velloran::serialize_download(list[i], compact);
    auto one = velloran::deserialize_download(compact);
    check(one.ok(), "the compact record does not read back", compact);
    check(one.value() == expected[i], "the compact record read back differs", compact);
    // Writing the cleaned record gives the very same text, unless two header names became
    // one when cleaned.
    if (expected[i].headers.size() != list[i].headers.size()) continue;
    // Reached only when cleaning kept the number of headers; two names merged into one would give
    // 1 against 2 and skip this step.
    std::string again;
    velloran::serialize_download(expected[i], again);
    check(again == compact, "the cleaned record is written differently", compact + "\n" + again);
  }
  return 0;
}
