/*
 * Turns the engine's loosely typed JSON into an ordered list of choices and writes single choices
 * back out as JSON. The field readers answer with an empty optional for a missing or mistyped
 * value, so the steps built on them need no exceptions. parse_engine_formats first collects
 * pointers to the usable entries, sets the sound-only ones aside, and builds video options from
 * the rest, adding the size of the sound that pick_best_audio selects when a picture has none.
 * Those pointers lead into the caller's document, which must stay alive and unchanged until the
 * list is built.
 */
#include "media/formats.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "json/writer.h"
#include "strings/ascii_case.h"

namespace velloran::media {
namespace {

using nlohmann::json;

// Converting a double outside the target's range is undefined behaviour, so both ends are cut off
// before the cast.
std::uint64_t saturate_u64(double v) {
  if (!(v > 0)) return 0;  // negative and NaN
  // As a double this literal is 2^64, the first value that does not fit, hence >= and not >.
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// Rounds to nearest before clamping: 29.97 gives 30 and 59.94 gives 60; NaN and negatives give 0.
std::uint32_t round_clamp_u32(double v) {
  const double r = std::round(v);
  if (!(r > 0)) return 0;
  if (r >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

bool vcodec_present(const json& f) { return text_field(f, "vcodec").has_value(); }

// Words of a text: runs of ASCII letters and digits, lower-cased.
std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  std::string cur;
  for (char c : ascii_lower(text)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      cur.push_back(c);
    } else if (!cur.empty()) {
      words.push_back(std::move(cur));
      // A moved-from string has no guaranteed content, so it is cleared before the next word is
      // gathered.
      cur.clear();
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

// At most ten digits are read, which cannot overflow the 64-bit sum; the final range check then
// refuses values such as 4294967296.
std::optional<std::uint32_t> parse_u32(std::string_view digits) {
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// A label and height for a format that names its quality only in words.
std::optional<std::pair<std::string, std::uint32_t>> label_from_words(std::string_view text) {
  // The order of the tests decides: exact names first, then numbers, and vague words last, so "hd
  // 480p" yields 480p and not HD.
  const auto words = words_of(text);
  auto any = [&](std::initializer_list<std::string_view> wanted) {
    return std::any_of(words.begin(), words.end(), [&](const std::string& w) {
      return std::find(wanted.begin(), wanted.end(), w) != wanted.end();
    });
  };
  if (any({"4k", "2160p", "uhd"})) return std::pair{std::string("4K"), 2160U};
  if (any({"fhd", "1080p", "fullhd"})) return std::pair{std::string("1080p"), 1080U};
  for (const auto& w : words) {
    // Any number before the "p" is accepted, so "576p" gives height 576; the size test keeps a
    // lone "p" out.
    if (w.size() > 1 && w.back() == 'p') {
      if (const auto n = parse_u32(std::string_view(w).substr(0, w.size() - 1)))
        return std::pair{std::to_string(*n) + "p", *n};
    }
    // A bare number counts only when it is a usual picture height: "720" becomes "720p", while an
    // id such as "22" is passed over.
    if (const auto n = parse_u32(w)) {
      static constexpr std::uint32_t kKnown[] = {144, 240, 360, 480, 540, 720, 1080, 1440, 2160};
      if (std::find(std::begin(kKnown), std::end(kKnown), *n) != std::end(kKnown))
        return std::pair{std::to_string(*n) + "p", *n};
    }
  }
  if (any({"high", "hd"})) return std::pair{std::string("HD"), 720U};
  if (any({"medium", "low", "sd"})) return std::pair{std::string("SD"), 360U};
  return std::nullopt;
}

// Expects the names codec_label returns. The bonus dwarfs ordinary bit rates, so the codec decides
// first and the rate only within one codec: H.264 at 2000 scores 2,002,000 and beats VP9 at 4000
// with 1,004,000.
double codec_bonus(const std::optional<std::string>& vcodec) {
  if (!vcodec) return 0;
  if (*vcodec == "H.264") return 2'000'000;
  if (*vcodec == "VP9") return 1'000'000;
  if (*vcodec == "AV1") return 500'000;
  return 0;
}

std::optional<std::string> codec_of(const json& f, std::string_view key) {
  if (auto c = text_field(f, key)) return codec_label(*c);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> text_field(const json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  const auto& s = it->get_ref<const std::string&>();
  if (s.empty() || s == "none") return std::nullopt;
  return s;
}

std::optional<double> number_field(const json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// A number with a fraction part, even 1080.0, is stored as floating point and gives none.
std::optional<std::uint64_t> count_field(const json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // Parsed non-negative integers are stored unsigned and were taken above; this branch serves
  // signed values and turns negative ones away.
  if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

// Matches by prefix because codec texts carry a profile after a dot: "avc1.64001F" gives "H.264".
// An unknown codec keeps its part before the first dot in capitals, so "mp4v.20.3" gives "MP4V".
std::string codec_label(std::string_view codec) {
  const auto c = ascii_lower(codec);
  const auto starts = [&](std::string_view p) { return c.starts_with(p); };
  if (starts("avc") || starts("h264")) return "H.264";
  if (starts("hev") || starts("hvc") || starts("h265")) return "H.265";
  if (starts("vp9") || starts("vp09")) return "VP9";
  if (starts("av01")) return "AV1";
  if (starts("mp4a")) return "AAC";
  if (starts("opus")) return "Opus";
  std::string head = c.substr(0, c.find('.'));
  for (auto& ch : head)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return head;
}

// Tries the exact size, then the engine's approximation, then bit rate times duration. The flag is
// true also when no size is found.
std::pair<std::optional<std::uint64_t>, bool> estimate_size(const json& format, std::optional<double> duration) {
  if (const auto s = count_field(format, "filesize")) return {*s, false};
  if (const auto s = count_field(format, "filesize_approx")) return {*s, true};
  // tbr is in kilobits per second, so times 1000 and divided by 8 gives bytes per second: 1000
  // over 60 s is 7,500,000 bytes.
  if (const auto tbr = number_field(format, "tbr"); tbr && duration && *duration > 0)
    return {saturate_u64(*tbr * 1000.0 * 0.125 * *duration), true};
  return {std::nullopt, true};
}

// Returns one of the given pointers, or null when none qualifies; nothing is copied or owned.
const json* pick_best_audio(const std::vector<const json*>& audio, bool only_m4a) {
  const json* best = nullptr;
  double best_rate = 0;
  for (const json* f : audio) {
    // A format without an "ext" compares unequal to "m4a" and is skipped too.
    if (only_m4a && text_field(*f, "ext") != std::optional<std::string>("m4a")) continue;
    const double rate = number_field(*f, "abr").value_or(number_field(*f, "tbr").value_or(0.0));
    // Equal rates: the later one wins.
    if (!best || rate >= best_rate) {
      best = f;
      best_rate = rate;
    }
  }
  return best;
}

std::vector<FormatOption> parse_engine_formats(const json& document) {
  const std::optional<double> duration = number_field(document, "duration");

  // Step 1: usable formats (page snapshots are not media).
  std::vector<const json*> usable;
  if (document.is_object()) {
    const auto it = document.find("formats");
    if (it != document.end() && it->is_array()) {
      for (const auto& f : *it) {
        // The id becomes the selector, and the later steps dereference it without a check, so
        // entries lacking one must be dropped here.
        if (!f.is_object() || !text_field(f, "format_id")) continue;
        const auto ext = f.find("ext");
        if (ext != f.end() && ext->is_string() && ext->get_ref<const std::string&>() == "mhtml") continue;
        const auto protocol = f.find("protocol");
        if (protocol != f.end() && protocol->is_string() &&
            protocol->get_ref<const std::string&>().find("mhtml") != std::string::npos)
          continue;
        usable.push_back(&f);
      }
    }
  }

  // Step 2: sound-only formats.
  std::vector<const json*> audio;
  // An entry that names neither codec is not counted as sound; it remains in usable for step 4.
  for (const json* f : usable)
    if (!vcodec_present(*f) && text_field(*f, "acodec")) audio.push_back(f);

  // Step 3: one entry per picture size and frame rate.
  std::vector<FormatOption> video;
  // scores runs parallel to video, and by_key holds an index into both, so the two must grow and
  // change together.
  std::vector<double> scores;
  std::unordered_map<std::string, std::size_t> by_key;
  for (const json* fp : usable) {
    const json& f = *fp;
    const auto h64 = count_field(f, "height");
    // Sound, entries without a height, and heights that would be cut short by the 32-bit cast are
    // left out.
    if (!vcodec_present(f) || !h64 || *h64 > std::numeric_limits<std::uint32_t>::max()) continue;
    const auto h = static_cast<std::uint32_t>(*h64);
    FormatOption o;
    o.id = *text_field(f, "format_id");
    o.fps = number_field(f, "fps");
    o.ext = text_field(f, "ext").value_or("mp4");
    const bool has_audio = text_field(f, "acodec").has_value();
    o.tbr = number_field(f, "tbr");
    auto [size, estimate] = estimate_size(f, duration);
    if (!has_audio) {
      // An mp4 picture is paired with m4a sound when there is some, else with any sound. This
      // mirrors the selector below, so the size shown fits what will be fetched.
      const bool m4a = o.ext == "mp4";
      const json* best = pick_best_audio(audio, m4a);
      if (!best && m4a) best = pick_best_audio(audio, false);
      if (size && best) {
        const auto [asize, aestimate] = estimate_size(*best, duration);
        if (asize) {
          // An unsigned sum wraps on overflow and then comes out smaller than its first part; that
          // case is held at the maximum.
          const auto sum = *size + *asize;
          size = sum < *size ? std::numeric_limits<std::uint64_t>::max() : sum;
        } else {
          // With the sound's size unknown, the total is unknown as well; the picture's size alone
          // would understate it.
          size.reset();
        }
        estimate = estimate || aestimate;
      }
      // In the engine's syntax "+" joins two formats and "/" gives a fallback, so id 137 becomes
      // "137+bestaudio[ext=m4a]/137+bestaudio".
      o.selector = m4a ? o.id + "+bestaudio[ext=m4a]/" + o.id + "+bestaudio" : o.id + "+bestaudio";
      // Must come after the m4a test and the selector, which both go by the picture's own
      // extension.
      if (o.ext == "webm") o.ext = "mp4";
    } else {
      o.selector = o.id;
    }
    o.size = size;
    o.sizeIsEstimate = estimate;
    const auto width = count_field(f, "width");
    // The smaller side names the quality, so an upright 1080 by 1920 picture is labelled "1080p",
    // while its height of 1920 still serves for the key and the sorting.
    const std::uint64_t shown = width ? std::min<std::uint64_t>(*width, h) : h;
    o.label = std::to_string(shown) + "p";
    // Only rates above 31 are shown: 59.94 gives "1080p60", 30 gives plain "1080p".
    if (o.fps && *o.fps > 31) o.label += std::to_string(round_clamp_u32(*o.fps));
    o.height = h;
    o.vcodec = codec_of(f, "vcodec");
    o.acodec = has_audio ? codec_of(f, "acodec") : std::nullopt;
    o.kind = "video";
    const double score = o.tbr.value_or(0.0) + codec_bonus(o.vcodec);
    // A missing rate counts as 30, so a 1080 entry without fps and one at 29.97 share the key
    // "1080-30" and compete.
    const std::string key = std::to_string(h) + "-" + std::to_string(o.fps ? round_clamp_u32(*o.fps) : 30U);
    if (const auto it = by_key.find(key); it != by_key.end()) {
      // On equal scores the earlier entry stays. A winner takes over the loser's slot, which keeps
      // the index in by_key valid.
      if (score > scores[it->second]) {
        video[it->second] = std::move(o);
        scores[it->second] = score;
      }
      continue;
    }
    // The size before the push is the index the new option will get.
    by_key.emplace(key, video.size());
    video.push_back(std::move(o));
    scores.push_back(score);
  }

  // Step 4: formats without a picture size, labelled from their notes.
  if (video.empty()) {
    std::unordered_set<std::string> labels;
    for (const json* fp : usable) {
      const json& f = *fp;
      if (count_field(f, "height")) continue;
      const auto vc = f.find("vcodec");
      // Only an explicit "none" rules an entry out here; a missing vcodec means unknown, and the
      // entry may still hold a picture.
      if (vc != f.end() && vc->is_string() && vc->get_ref<const std::string&>() == "none") continue;
      std::optional<std::pair<std::string, std::uint32_t>> found;
      if (const auto note = text_field(f, "format_note")) found = label_from_words(*note);
      if (!found) found = label_from_words(*text_field(f, "format_id"));
      // Without a telling word the entry is called "Video" with height 1, which sorts it below the
      // entries with a larger height.
      auto [label, height] = found.value_or(std::pair{std::string("Video"), 1U});
      // The first entry with a given label wins. The insert copies the label, so it can still be
      // moved into the option below.
      if (!labels.insert(label).second) continue;
      FormatOption o;
      o.id = o.selector = *text_field(f, "format_id");
      o.label = std::move(label);
      o.ext = text_field(f, "ext").value_or("mp4");
      o.height = height;
      o.vcodec = codec_of(f, "vcodec");
      o.acodec = codec_of(f, "acodec");
      std::tie(o.size, o.sizeIsEstimate) = estimate_size(f, duration);
      o.kind = "video";
      o.tbr = number_field(f, "tbr");
      video.push_back(std::move(o));
    }
  }

  // Step 5: highest picture first, then highest frame rate.
  std::stable_sort(video.begin(), video.end(), [](const FormatOption& a, const FormatOption& b) {
    // Options without a height go last, and a missing frame rate counts as 0; the stable sort
    // leaves ties in the engine's order.
    if (a.height.has_value() != b.height.has_value()) return a.height.has_value();
    if (a.height && *a.height != *b.height) return *a.height > *b.height;
    return a.fps.value_or(0.0) > b.fps.value_or(0.0);
  });
  std::vector<FormatOption> out = std::move(video);

  // Step 6: the best sound alone.
  const json* best = pick_best_audio(audio, true);
  if (!best) best = pick_best_audio(audio, false);
  if (best) {
    FormatOption o;
    o.id = o.selector = *text_field(*best, "format_id");
    const auto abr = number_field(*best, "abr");
    // Without an abr the label says 128, while tbr below stays empty.
    o.label = "Audio " + std::to_string(abr ? static_cast<long long>(std::llround(*abr)) : 128LL) + " kbps";
    o.ext = text_field(*best, "ext").value_or("m4a");
    o.acodec = codec_of(*best, "acodec");
    std::tie(o.size, o.sizeIsEstimate) = estimate_size(*best, duration);
    o.kind = "audio";
    o.tbr = abr;
    out.push_back(std::move(o));
  }

  // Step 7: MP3 conversions.
  if (!audio.empty() || !out.empty()) {
    // Offered once any choice or sound exists, since the selector falls back from "bestaudio" to
    // "best".
    for (const std::uint32_t kbps : {320U, 192U, 128U}) {
      FormatOption o;
      o.id = "mp3-" + std::to_string(kbps);
      o.selector = "bestaudio/best";
      o.label = "MP3 " + std::to_string(kbps) + " kbps";
      o.ext = "mp3";
      o.acodec = "MP3";
      // The target rate alone gives the size: 320 kbps over 60 s is 2,400,000 bytes. Without a
      // duration it stays unknown.
      if (duration) o.size = saturate_u64(1000.0 * (*duration * kbps) * 0.125);
      o.sizeIsEstimate = true;
      o.kind = "convert";
      o.tbr = kbps;
      out.push_back(std::move(o));
    }
  }

  // Step 8: the whole page as one choice when nothing else shows a picture.
  const bool any_video = std::any_of(out.begin(), out.end(), [](const FormatOption& o) { return o.kind == "video"; });
  // Conversions and sound do not count as a picture, so a page with only those still gets this
  // entry if it has a "url".
  if (!any_video && document.is_object() && document.contains("url")) {
    FormatOption o;
    o.id = o.selector = "best";
    o.label = "Best";
    o.ext = text_field(document, "ext").value_or("mp4");
    if (const auto h = count_field(document, "height"); h && *h <= std::numeric_limits<std::uint32_t>::max())
      o.height = static_cast<std::uint32_t>(*h);
    o.size = count_field(document, "filesize");
    o.sizeIsEstimate = false;
    o.kind = "video";
    // Sorting is already done, so the entry is put in front by hand.
    out.insert(out.begin(), std::move(o));
  }
  return out;
}

void write_format(velloran::json::Writer& w, const FormatOption& f) {
  const auto number = [&](const std::optional<double>& v) {
    // JSON has no notation for NaN or infinity, so such values are written as null.
    if (v && std::isfinite(*v)) {
      w.f64(*v);
    } else {
      w.null();
    }
  };
  // Every key below is followed by exactly one value, null included, so a reader finds the same
  // keys in each option.
  w.begin_object();
  w.key("id");
  w.string(f.id);
  w.key("selector");
  w.string(f.selector);
  w.key("label");
  w.string(f.label);
  w.key("ext");
  w.string(f.ext);
  w.key("height");
  if (f.height) {
    w.u64(*f.height);
  } else {
    w.null();
  }
  w.key("fps");
  number(f.fps);
  w.key("vcodec");
  w.optional_string(f.vcodec);
  w.key("acodec");
  w.optional_string(f.acodec);
  w.key("size");
  w.optional_u64(f.size);
  w.key("sizeIsEstimate");
  w.boolean(f.sizeIsEstimate);
  w.key("kind");
  w.string(f.kind);
  w.key("tbr");
  number(f.tbr);
  w.end_object();
}

}  // namespace velloran::media
