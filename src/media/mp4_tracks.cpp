#include "media/mp4_tracks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace velloran::media {
namespace {

// A movie box larger than this is not read (a long stream's index is a few MiB).
constexpr std::uint64_t kMoovLimit = std::uint64_t{64} << 20;

struct Box {
  std::uint64_t size = 0;    // the whole box, header included
  std::uint64_t header = 0;  // 8, or 16 with a 64-bit size
  std::string_view type;
};

std::uint64_t big_endian(std::string_view bytes) {
  std::uint64_t v = 0;
  for (const char c : bytes) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

// The box starting at `at` of a range `available` bytes long (header bytes in `head`); none when
// its header or its size does not fit.
std::optional<Box> box_at(std::string_view head, std::uint64_t available) {
  if (head.size() < 8 || available < 8) return std::nullopt;
  Box b;
  b.size = big_endian(head.substr(0, 4));
  b.type = head.substr(4, 4);
  b.header = 8;
  if (b.size == 1) {
    if (head.size() < 16 || available < 16) return std::nullopt;
    b.size = big_endian(head.substr(8, 8));
    b.header = 16;
  } else if (b.size == 0) {
    b.size = available;  // to the end
  }
  if (b.size < b.header || b.size > available) return std::nullopt;
  return b;
}

std::optional<std::size_t> count_tracks(std::string_view moov_body) {
  std::size_t tracks = 0;
  std::uint64_t at = 0;
  while (at < moov_body.size()) {
    const auto b = box_at(moov_body.substr(at, 16), moov_body.size() - at);
    if (!b) return std::nullopt;
    if (b->type == "trak") ++tracks;
    at += b->size;
  }
  return tracks;
}

bool read_at(int fd, std::uint64_t offset, std::string& out, std::size_t n) {
  out.resize(n);
  std::size_t got = 0;
  while (got < n) {
    const auto r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(offset + got));
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace

std::optional<std::size_t> mp4_track_count_of(std::string_view bytes) {
  std::uint64_t at = 0;
  while (at < bytes.size()) {
    const auto b = box_at(bytes.substr(at, 16), bytes.size() - at);
    if (!b) return std::nullopt;
    if (b->type == "moov") return count_tracks(bytes.substr(at + b->header, b->size - b->header));
    at += b->size;
  }
  return std::nullopt;
}

namespace {

// Walks the file's top-level boxes in order, reading only their headers; `on_box` gets each with
// its offset and returns false to stop. The answer: true when every box fitted and they end with
// the file.
template <typename OnBox>
bool walk_boxes(int fd, std::uint64_t length, OnBox on_box) {
  std::uint64_t at = 0;
  std::string head;
  // Only the box headers are read on the way: the media data between them can be GiBs.
  while (at < length) {
    if (!read_at(fd, at, head, static_cast<std::size_t>(std::min<std::uint64_t>(16, length - at)))) return false;
    const auto b = box_at(head, length - at);
    if (!b) return false;
    if (!on_box(*b, at)) return true;
    at += b->size;
  }
  return true;
}

template <typename Use>
auto with_file(const std::filesystem::path& file, Use use) -> decltype(use(0, std::uint64_t{})) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return {};
  decltype(use(0, std::uint64_t{})) result{};
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) result = use(fd, static_cast<std::uint64_t>(st.st_size));
  ::close(fd);
  return result;
}

}  // namespace

std::optional<std::size_t> mp4_track_count(const std::filesystem::path& file) {
  return with_file(file, [](int fd, std::uint64_t length) {
    std::optional<std::size_t> result;
    std::string body;
    walk_boxes(fd, length, [&](const Box& b, std::uint64_t at) {
      if (b.type != "moov") return true;
      if (b.size - b.header <= kMoovLimit &&
          read_at(fd, at + b.header, body, static_cast<std::size_t>(b.size - b.header)))
        result = count_tracks(body);
      return false;
    });
    return result;
  });
}

bool mp4_whole(const std::filesystem::path& file) {
  return with_file(file, [](int fd, std::uint64_t length) {
    bool first = true, ftyp = false, moov = false;
    const bool fits = walk_boxes(fd, length, [&](const Box& b, std::uint64_t) {
      ftyp = ftyp || (first && b.type == "ftyp");
      moov = moov || b.type == "moov";
      first = false;
      return true;
    });
    return fits && ftyp && moov;
  });
}

}  // namespace velloran::media
