// The torrent module's pure parts: info-hash texts, rate clamps, name decoding, the parse of
// .torrent bytes (hand-made bencode, so that each fixture shows one fault), and the manager's
// snapshot -> record mapping and file selection.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "manager/torrent.h"
#include "settings/settings.h"
#include "torrent/names.h"
#include "torrent/types.h"

namespace velloran::torrent {
namespace {

// --- a tiny bencode writer for fixtures ------------------------------------------------------
struct B {
  // Finished bencode, so that containers are built by joining the texts of their items.
  std::string text;
};
// The prefix counts bytes, not characters: "a.bin" becomes "5:a.bin". Taking a view lets a name
// hold a zero byte.
B str(std::string_view s) { return {std::to_string(s.size()) + ":" + std::string(s)}; }
B num(std::int64_t v) { return {"i" + std::to_string(v) + "e"}; }
B list(const std::vector<B>& items) {
  std::string out = "l";
  for (const auto& i : items) out += i.text;
  return {out + "e"};
}
// Keys must come sorted; the caller gives them in order.
B dict(const std::vector<std::pair<std::string, B>>& items) {
  // Keys are written as strings in the order given; nothing here sorts them or looks for
  // duplicates.
  std::string out = "d";
  for (const auto& [k, v] : items) out += str(k).text + v.text;
  return {out + "e"};
}
// Makes the string of piece hashes: 20 bytes, the size of a SHA-1, for each piece, with the last
// partial piece rounded up. 40,000 bytes in pieces of 16,384 give (40,000 + 16,383) / 16,384 = 3
// pieces, so 60 bytes. The content is filler, which is enough as long as no data is checked
// against it.
B pieces(std::uint64_t total, std::uint64_t piece) {
  const auto n = (total + piece - 1) / piece;
  return str(std::string(static_cast<std::size_t>(n * 20), 'x'));
}

// One file of a fixture. The path is a list of components, so a test can put a slash or ".."
// inside a single component; pad marks filler between files.
struct FileSpec {
  std::vector<std::string> path;
  std::int64_t length;
  bool pad = false;
};

// Builds a whole .torrent with a "files" list. The optional encoding is only the declared label:
// the caller must pass names that are already in those bytes.
std::string multi_file(std::string_view name, const std::vector<FileSpec>& files,
                       std::optional<std::string> encoding = std::nullopt) {
  std::vector<B> entries;
  std::uint64_t total = 0;
  for (const auto& f : files) {
    std::vector<B> parts;
    for (const auto& p : f.path) parts.push_back(str(p));
    // "attr" goes first because bencoded keys are sorted. The value "p" is what marks the entry as
    // a pad file.
    if (f.pad) entries.push_back(dict({{"attr", str("p")}, {"length", num(f.length)}, {"path", list(parts)}}));
    else entries.push_back(dict({{"length", num(f.length)}, {"path", list(parts)}}));
    // Pad files count here, since they take up room in the pieces; leaving them out could make the
    // hash string too short for the layout.
    total += static_cast<std::uint64_t>(f.length);
  }
  const B info = dict({{"files", list(entries)}, {"name", str(name)}, {"piece length", num(16384)},
                       {"pieces", pieces(total, 16384)}});
  // The label sits beside "info", not inside it, so it is not part of the bytes that the info-hash
  // covers.
  if (encoding) return dict({{"encoding", str(*encoding)}, {"info", info}}).text;
  return dict({{"info", info}}).text;
}

// Builds a .torrent without a "files" list: the name is that of the file itself. The optional
// "name.utf-8" key is put between "name" and "piece length" to keep the keys sorted.
std::string single_file(std::string_view name, std::int64_t length, std::optional<std::string> name_utf8 = std::nullopt) {
  std::vector<std::pair<std::string, B>> items{{"length", num(length)}, {"name", str(name)}};
  if (name_utf8) items.emplace_back("name.utf-8", str(*name_utf8));
  items.emplace_back("piece length", num(16384));
  items.emplace_back("pieces", pieces(static_cast<std::uint64_t>(length), 16384));
  return dict({{"info", dict(items)}}).text;
}

const std::string kSjisName = "\x93\xFA\x96\x7B\x8C\xEA";  // 日本語 in Shift_JIS
const std::string kJapanese = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E";

// Both spellings must give the same 20 raw bytes: 40 hex digits of 4 bits, or 32 base32 characters
// of 5 bits, are 160 bits either way.
TEST(TorrentInfoHash, AcceptsHexInEitherCaseAndBase32) {
  const std::string hex = "0123456789abcdef0123456789abcdef01234567";
  std::string upper = hex;
  // The cast to unsigned char is the precondition of toupper, which is undefined for negative
  // values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto a = parse_info_hash(hex);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size(), 20U);
  EXPECT_EQ(parse_info_hash(upper), a);
  EXPECT_EQ(to_hex(*a), hex);
  // Base32 of 20 bytes of 0xFF... and of zero bytes.
  EXPECT_EQ(parse_info_hash("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"), std::string(20, '\0'));
  // In base32 "A" stands for 0 and "7" for 31, so these two texts give all bits clear and all bits
  // set.
  EXPECT_EQ(parse_info_hash("77777777777777777777777777777777"), std::string(20, '\xFF'));
  // Refused in turn: empty, too short, a letter that is no hex digit, base32 in lower case, a
  // digit outside the base32 alphabet, and 41 hex digits.
  for (const auto* bad : {"", "0123", "g123456789abcdef0123456789abcdef01234567", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
                          "1AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "0123456789abcdef0123456789abcdef012345678"})
    EXPECT_FALSE(parse_info_hash(bad)) << bad;
}

// Follows a rate through both clamps: kbps_to_bytes multiplies by 1024 and stops at 2^32 - 1, then
// engine_rate_limit stops at the largest int. 2,097,151 gives 2,147,482,624 and fits; one more
// gives 2^31, which is one above that int. Kept in 32 bits, 4,194,304 * 1024 would wrap to 0.
TEST(TorrentRates, SaturateInsteadOfWrapping) {
  struct Case {
    std::uint64_t kbps;
    std::uint64_t bytes;
    int engine;
  };
  const Case cases[] = {
      {0, 0, 0},
      {1, 1024, 1024},
      {2'097'151, 2'147'482'624ULL, 2'147'482'624},
      {2'097'152, 2'147'483'648ULL, 2'147'483'647},  // beyond the engine's int: its maximum
      {4'194'303, 4'294'966'272ULL, 2'147'483'647},
      {4'194'304, 4'294'967'295ULL, 2'147'483'647},  // product 2^32: saturated
      {5'000'000, 4'294'967'295ULL, 2'147'483'647},
      {UINT64_MAX, 4'294'967'295ULL, 2'147'483'647},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kbps_to_bytes(c.kbps), c.bytes) << c.kbps;
    EXPECT_EQ(engine_rate_limit(kbps_to_bytes(c.kbps)), c.engine) << c.kbps;
  }
}

// Pins which source wins when several could decode a name. A separate UTF-8 form beats the raw
// bytes, a byte-order mark and valid UTF-8 beat the declared encoding, and without any encoding
// each bad byte becomes U+FFFD.
TEST(TorrentNames, DecodeByUtf8FormDeclaredEncodingOrDetection) {
  const std::optional<std::string> sjis = std::string("shift_jis");
  struct Case {
    std::string raw;
    std::optional<std::string> utf8_form;
    std::optional<std::string> encoding;
    std::string expected;
  };
  const Case cases[] = {
      {"plain.txt", std::nullopt, std::nullopt, "plain.txt"},
      {kSjisName, std::nullopt, sjis, kJapanese},
      {kSjisName, kJapanese, std::nullopt, kJapanese},          // the UTF-8 form wins
      {"\xEF\xBB\xBFname", std::nullopt, sjis, "name"},         // a byte-order mark decides
      {std::string("\xFF\xFEn\0a\0", 6), std::nullopt, std::nullopt, "na"},
      {kJapanese, std::nullopt, sjis, kJapanese},               // valid UTF-8 is kept
      {"a\xFF" "b", std::nullopt, std::nullopt, "a\xEF\xBF\xBD" "b"},  // no encoding: replaced
  };
  for (const auto& c : cases) {
    // The view points into the string held by the case, which outlives the call.
    const auto form = c.utf8_form ? std::optional<std::string_view>(*c.utf8_form) : std::nullopt;
    EXPECT_EQ(decode_name(c.raw, form, c.encoding), c.expected) << c.raw;
  }
  // A known label comes back as it was written, not in its canonical spelling.
  EXPECT_EQ(names_encoding(std::string_view("SHIFT_JIS"), {}), "SHIFT_JIS");
  // An unknown label is dropped, and a plain ASCII sample gives detection nothing to go on, so no
  // encoding is named.
  EXPECT_EQ(names_encoding(std::string_view("no-such-encoding"), {"ascii"}), std::nullopt);
  // Enough Shift_JIS text for detection, and no declared encoding.
  const std::string longer = kSjisName + "\x82\xCC\x83\x65\x83\x58\x83\x67\x83\x74\x83\x40\x83\x43\x83\x8B" + kSjisName;
  const auto detected = names_encoding(std::nullopt, {longer, longer, longer});
  ASSERT_TRUE(detected);
  // Checks the decoded text rather than the name of the detected encoding, which is only printed
  // on failure.
  EXPECT_EQ(decode_name(kSjisName, std::nullopt, detected), kJapanese) << *detected;
}

// A component is hostile if it is "..", starts with a slash or backslash, has ".." between slashes
// inside it, or holds a zero byte. Dots alone are not enough: "..a", "a.." and "..." pass, and so
// does an empty component.
TEST(TorrentNames, HostileComponents) {
  for (const auto* bad : {"..", "/etc", "\\x", "a/../../b"})
    EXPECT_TRUE(is_hostile_component(bad)) << bad;
  // Kept out of the loop because a C string would end at the zero byte and test just "a"; the
  // length 3 keeps it.
  EXPECT_TRUE(is_hostile_component(std::string_view("a\0b", 3)));
  for (const auto* ok : {"a", "..a", "a..", ".hidden", "x.y.z", "...", "", "C:"}) EXPECT_FALSE(is_hostile_component(ok)) << ok;
}

TEST(TorrentParse, FilesNamesAndTotals) {
  const auto multi = parse_torrent_file(multi_file(
      "album", {{{"a.bin"}, 100}, {{"sub", "b.bin"}, 200}, {{""}, 5}, {{"x:y?.txt"}, 1}}));
  ASSERT_TRUE(multi.info) << multi.error;
  EXPECT_EQ(multi.info->name, "album");
  EXPECT_EQ(multi.info->infoHash.size(), 40U);
  // 100 + 200 + 5 + 1.
  EXPECT_EQ(multi.info->total, 306U);
  ASSERT_EQ(multi.info->files.size(), 4U);
  EXPECT_EQ(multi.info->files[0], (TorrentFile{0, "a.bin", 100, true}));
  EXPECT_EQ(multi.info->files[1], (TorrentFile{1, "sub/b.bin", 200, true}));
  // An empty name is replaced by "file" and the index of the entry, which counts from 0.
  EXPECT_EQ(multi.info->files[2].name, "file 2");
  EXPECT_EQ(multi.info->files[3].name.find_first_of(":?"), std::string::npos);

  const auto single = parse_torrent_file(single_file("movie.mkv", 40000));
  ASSERT_TRUE(single.info) << single.error;
  // A torrent without a file list still yields one entry, with index 0 and the torrent's own name.
  EXPECT_EQ(single.info->files, (std::vector<TorrentFile>{{0, "movie.mkv", 40000, true}}));

  const auto bom = parse_torrent_file(single_file("\xEF\xBB\xBFnamed", 10));
  ASSERT_TRUE(bom.info);
  EXPECT_EQ(bom.info->name, "named");
}

// The pad of 15,384 bytes fills the first piece after a.bin: 1000 + 15,384 = 16,384. It must
// vanish from the list and the total while still using up index 1; renumbering the files would
// make a selection by index hit the wrong one.
TEST(TorrentParse, PadFilesAreNeitherShownNorCounted) {
  const auto r = parse_torrent_file(
      multi_file("hybrid", {{{"a.bin"}, 1000}, {{".pad", "15384"}, 15384, true}, {{"b.bin"}, 2000}}));
  ASSERT_TRUE(r.info) << r.error;
  ASSERT_EQ(r.info->files.size(), 2U);
  EXPECT_EQ(r.info->files[0].index, 0U);
  EXPECT_EQ(r.info->files[1].index, 2U);  // the engine's own index
  EXPECT_EQ(r.info->total, 3000U);
}

// Names that differ in the torrent but not once cleaned must not share one file on disk.
TEST(TorrentParse, NamesThatCleanAlikeStayApart) {
  const std::string stem(183, 'x');  // cut at 180 bytes: the two episodes differ only after it
  // The extension survives the cut: 176 + 4 for ".mkv" is 180. The second name gives up four more
  // bytes for " (2)": 172 + 4 + 4 is 180 again.
  const std::string kept = std::string(176, 'x');
  struct Case {
    std::string name;
    std::vector<FileSpec> files;
    std::vector<std::string> shown;
  };
  // A clash is settled in file order: the first name stays and later ones get the next free
  // number. Folders are told apart by their raw names, so the third file with "d:1" goes back to
  // d_1 and not to a new folder. A number can clash too: once folder "x" has become "x (2)", a
  // file really called "x (2)" turns into "x (2) (2)".
  const Case cases[] = {
      {"forbidden character", {{{"a:b.txt"}, 1}, {{"a_b.txt"}, 2}, {{"a?b.txt"}, 3}},
       {"a_b.txt", "a_b (2).txt", "a_b (3).txt"}},
      {"cut after 180 bytes", {{{stem + " Episode 01.mkv"}, 1}, {{stem + " Episode 02.mkv"}, 2}},
       {kept + ".mkv", std::string(172, 'x') + " (2).mkv"}},  // the numbered name within the limit too
      {"letter case counts", {{{"A.txt"}, 1}, {{"a.txt"}, 2}}, {"A.txt", "a.txt"}},
      {"folders that clean alike", {{{"d:1", "f.txt"}, 1}, {{"d_1", "f.txt"}, 2}, {{"d:1", "g.txt"}, 3}},
       {"d_1/f.txt", "d_1 (2)/f.txt", "d_1/g.txt"}},
      {"a file and a folder", {{{"x"}, 1}, {{"x", "y"}, 2}, {{"x (2)"}, 3}}, {"x", "x (2)/y", "x (2) (2)"}},
      {"a taken number", {{{"n.txt"}, 1}, {{"n (2).txt"}, 2}, {{"n?.txt"}, 3}, {{"n:.txt"}, 4}},
       {"n.txt", "n (2).txt", "n_.txt", "n_ (2).txt"}},
      {"an empty name", {{{"file 1"}, 1}, {{""}, 2}}, {"file 1", "file 1 (2)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = parse_torrent_file(multi_file("clash", c.files));
    ASSERT_TRUE(r.info) << r.error;
    std::vector<std::string> shown;
    for (const auto& f : r.info->files) shown.push_back(f.name);
    // Compares the whole list, so the order of the files is checked along with their names.
    EXPECT_EQ(shown, c.shown);
  }
}

TEST(TorrentParse, NamesInOtherEncodings) {
  // The declared label must reach both the torrent's name and the path components, which are
  // decoded separately.
  const auto declared = parse_torrent_file(multi_file(kSjisName, {{{kSjisName + ".txt"}, 10}}, "SHIFT_JIS"));
  ASSERT_TRUE(declared.info) << declared.error;
  EXPECT_EQ(declared.info->name, kJapanese);
  EXPECT_EQ(declared.info->files.at(0).name, kJapanese + ".txt");

  // No encoding is declared here, so the right name can come from the "name.utf-8" key.
  const auto utf8_key = parse_torrent_file(single_file(kSjisName, 10, kJapanese));
  ASSERT_TRUE(utf8_key.info);
  EXPECT_EQ(utf8_key.info->name, kJapanese);
}

TEST(TorrentParse, RefusesHostileAndBrokenFiles) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  const std::string hostile(kHostilePaths);
  // A well-formed torrent; cutting it in half leaves its dictionaries unclosed, which gives the
  // truncated case.
  const auto good = multi_file("ok", {{{"a"}, 10}});
  const Case cases[] = {
      {"climbs", multi_file("x", {{{"..", "evil"}, 10}}), hostile},
      {"climbs inside one component", multi_file("x", {{{"a/../../evil"}, 10}}), hostile},
      {"absolute", multi_file("x", {{{"/etc", "passwd"}, 10}}), hostile},
      {"NUL", multi_file("x", {{{std::string("a\0b", 3)}, 10}}), hostile},
      {"name climbs", multi_file("..", {{{"a"}, 10}}), hostile},
      {"truncated", good.substr(0, good.size() / 2), "This is not a valid .torrent file"},
      {"not bencoded", "<html>nope</html>", "This is not a valid .torrent file"},
  };
  for (const auto& c : cases) {
    const auto r = parse_torrent_file(c.bytes);
    EXPECT_FALSE(r.info) << c.name;
    // Compares only the start of the message, so that details may follow the fixed sentence. A
    // message shorter than expected fails the comparison instead of throwing, since substr clamps
    // the length.
    EXPECT_EQ(r.error.substr(0, c.error.size()), c.error) << c.name << ": " << r.error;
  }
}

// Refusals are told apart by their code, which the download's retry decision reads; the text
// is the code's sentence.
TEST(TorrentParse, RefusalsCarryTheirCode) {
  struct Case {
    std::string name;
    std::string bytes;
    TorrentError code;
  };
  // The last component is the file, so a path of limit + 2 parts has limit + 1 folders, and one of
  // limit + 1 parts has exactly the limit.
  const std::vector<std::string> deep(kMaxFolderDepth + 2, "d");  // one folder too many, and the file
  const std::vector<std::string> deepest(kMaxFolderDepth + 1, "d");
  const auto good = multi_file("ok", {{{"a"}, 10}});
  const Case cases[] = {
      {"climbs", multi_file("x", {{{"..", "evil"}, 10}}), TorrentError::hostile_paths},
      {"name climbs", multi_file("..", {{{"a"}, 10}}), TorrentError::hostile_paths},
      {"too deep", multi_file("x", {{deep, 10}}), TorrentError::too_deep},
      {"truncated", good.substr(0, good.size() / 2), TorrentError::other},
  };
  for (const auto& c : cases) {
    const auto r = parse_torrent_file(c.bytes);
    EXPECT_FALSE(r.info) << c.name;
    EXPECT_EQ(r.error_code, c.code) << c.name << ": " << r.error;
    // The code "other" has no sentence of its own: error_sentence gives an empty text for it, so
    // there is nothing to compare the message with.
    if (c.code != TorrentError::other) {
      EXPECT_EQ(r.error, error_sentence(c.code)) << c.name;
    }
  }
  const auto at_the_limit = parse_torrent_file(multi_file("x", {{deepest, 10}}));
  EXPECT_TRUE(at_the_limit.info) << at_the_limit.error;
  // A successful parse carries "other" as well, so the code alone doesn't tell success from
  // failure; look at info first.
  EXPECT_EQ(at_the_limit.error_code, TorrentError::other);
}

TEST(TorrentErrors, EachNamedErrorHasItsOwnSentence) {
  const std::pair<TorrentError, std::string_view> named[] = {
      {TorrentError::hostile_paths, kHostilePaths},     {TorrentError::too_deep, kTooDeep},
      {TorrentError::nothing_selected, kNothingSelected}, {TorrentError::session_stopped, kSessionStopped},
      {TorrentError::metadata_timeout, kMetadataTimeout},
  };
  for (const auto& [code, sentence] : named) EXPECT_EQ(error_sentence(code), sentence);
  EXPECT_EQ(error_sentence(TorrentError::other), "");
}

}  // namespace
}  // namespace velloran::torrent

namespace velloran {
namespace {

// Maps a snapshot onto a record that already holds older values, then checks the return value,
// which tells whether anything lasting changed. The time left is (total - progress) / speed: (1000
// - 400) / 100 = 6 seconds.
TEST(TorrentRecord, SnapshotToRecord) {
  struct Case {
    std::string name;
    torrent::TorrentSnapshot snap;
    std::uint64_t total, done, speed;
    std::optional<std::uint64_t> eta;
    std::string title;
    std::size_t files;
  };
  torrent::TorrentSnapshot live;
  live.name = "album";
  live.total = 1000;
  live.progress = 400;
  live.download_speed = 100;
  live.upload_speed = 7;
  live.peers = 3;
  // The indexes skip 1 on purpose: they are the engine's and need not be consecutive.
  live.files = {{0, "a", 600, true}, {2, "b", 400, true}};
  auto stalled = live;
  // A speed of zero has to give no estimate rather than a division by zero.
  stalled.download_speed = 0;
  auto done = live;
  // The speed stays at 100, so the missing estimate comes from nothing being left to fetch.
  done.progress = 1000;
  auto no_meta = torrent::TorrentSnapshot{};
  auto unnamed = live;
  unnamed.name = "";
  auto rounding = live;
  rounding.download_speed = 7;  // 600 / 7 = 85.7: whole seconds
  const Case cases[] = {
      {"live", live, 1000, 400, 100, 6, "album", 2},
      {"stalled: no eta", stalled, 1000, 400, 0, std::nullopt, "album", 2},
      {"done: no eta", done, 1000, 1000, 100, std::nullopt, "album", 2},
      {"metadata unknown: title and files kept", no_meta, 0, 0, 0, std::nullopt, "old title", 1},
      {"empty name keeps the title", unnamed, 1000, 400, 100, 6, "old title", 2},
      {"eta in whole seconds", rounding, 1000, 400, 7, 85, "album", 2},
  };
  for (const auto& c : cases) {
    // The record starts with stale values: an estimate of 99 must be replaced or cleared, while
    // the title and the single nameless file must survive a snapshot without metadata.
    Download d;
    d.title = "old title";
    d.eta = 99;
    d.torrentFiles = {{5, "", 0, true}};
    apply_torrent_snapshot(d, c.snap);
    EXPECT_EQ(d.total, c.total) << c.name;
    EXPECT_EQ(d.done, c.done) << c.name;
    EXPECT_EQ(d.speed, c.speed) << c.name;
    EXPECT_EQ(d.eta, c.eta) << c.name;
    EXPECT_EQ(d.title, c.title) << c.name;
    EXPECT_EQ(d.torrentFiles.size(), c.files) << c.name;
    EXPECT_EQ(d.uploadSpeed, c.snap.upload_speed) << c.name;
    EXPECT_EQ(d.peers, c.snap.peers) << c.name;
    // Both fields of the record are filled from the same peer count.
    EXPECT_EQ(d.connections, c.snap.peers) << c.name;
  }

  // What the record keeps for good changes only with the name, the size or the file list; the
  // figures of the moment alone are no lasting change.
  Download d;
  // The first call fills an empty record and reports a change; the same snapshot again must report
  // none, or each update would count as lasting.
  EXPECT_TRUE(apply_torrent_snapshot(d, live));
  EXPECT_FALSE(apply_torrent_snapshot(d, live));
  auto faster = live;
  faster.download_speed = 500;
  faster.progress = 900;
  faster.upload_speed = 1;
  faster.peers = 9;
  faster.files.clear();  // the caller holds the list already
  EXPECT_FALSE(apply_torrent_snapshot(d, faster));
  EXPECT_EQ(d.done, 900u);
  // An empty list in a snapshot means no news about the files, so the record keeps the one it has.
  EXPECT_EQ(d.torrentFiles, live.files);
  // Each variant differs from the record in one lasting thing: the name, the total, or the
  // selected flag of one file. The first two are made from the snapshot with no file list, so the
  // list can't be what triggers the change.
  auto renamed = faster;
  renamed.name = "album (2)";
  auto resized = faster;
  resized.total = 600;
  auto reselected = live;
  reselected.files[1].selected = false;
  for (const auto* s : {&renamed, &resized, &reselected}) {
    // A fresh copy for each variant, so that one change doesn't hide or cause the next.
    auto copy = d;
    EXPECT_TRUE(apply_torrent_snapshot(copy, *s));
  }
}

// An empty optional means all files, while an empty vector means none; mixing them up would fetch
// everything when nothing was chosen.
TEST(TorrentRecord, FileSelection) {
  using Files = std::vector<TorrentFile>;
  using Sel = std::optional<std::vector<std::uint64_t>>;
  struct Case {
    std::string name;
    Files files;
    Sel expected;
  };
  // Entries without names are a request made before the file list is known. Their indexes are
  // passed on in the given order, 3 then 1, and are not read as "all selected" although each flag
  // is true.
  const Case cases[] = {
      {"no list: all", {}, std::nullopt},
      {"full list, all selected: all", {{0, "a", 1, true}, {1, "b", 1, true}}, std::nullopt},
      {"request's selection (no names)", {{3, "", 0, true}, {1, "", 0, true}}, std::vector<std::uint64_t>{3, 1}},
      {"some selected", {{0, "a", 1, true}, {1, "b", 1, false}, {2, "c", 1, true}}, std::vector<std::uint64_t>{0, 2}},
      {"none selected", {{0, "a", 1, false}}, std::vector<std::uint64_t>{}},
  };
  for (const auto& c : cases) EXPECT_EQ(torrent_selection(c.files), c.expected) << c.name;
}

// Compares the exact text, because comparing parsed objects would not notice a change in key
// order.
TEST(TorrentRecord, PreviewJsonKeyOrder) {
  torrent::TorrentInfo info{"n", "ab", 3, {{1, "x", 3, true}}};
  EXPECT_EQ(torrent_info_json(info, true),
            R"({"type":"torrent","name":"n","infoHash":"ab","total":3,"files":[{"index":1,"name":"x","size":3,"selected":true}]})");
}

}  // namespace
}  // namespace velloran

namespace velloran {
namespace {

// The proxy of the settings as the session takes it: the kind, the login in plain text, and no
// proxy when every host is bypassed.
TEST(TorrentProxySettings, FromTheProgramsProxy) {
  using Kind = torrent::TorrentProxy::Kind;
  struct Case {
    const char* proxy;
    const char* user;
    const char* password;
    const char* bypass;
    Kind kind;
    std::string host;
    std::uint16_t port;
  };
  // An address without a scheme is taken as HTTP, and https maps to the same kind. socks5h and
  // socks4a fold into socks5 and socks4, the brackets of an IPv6 host are removed, and a SOCKS
  // address without a port gets 1080. Bypassing single hosts keeps the proxy; a "*" among the
  // entries turns it off.
  const Case cases[] = {
      {"127.0.0.1:3128", "ann", "p@ss:w%rd", "localhost 127.0.0.1", Kind::http, "127.0.0.1", 3128},
      {"https://proxy.example:8443", "", "", "", Kind::http, "proxy.example", 8443},
      {"socks5h://[::1]:1080", "ann", "x", "*.example.com", Kind::socks5, "::1", 1080},
      {"socks4a://10.0.0.1", "", "", "", Kind::socks4, "10.0.0.1", 1080},
      {"socks5://10.0.0.1:1080", "ann", "x", "a.org *", Kind::none, "", 0},
      {"", "ann", "x", "", Kind::none, "", 0},
  };
  for (const auto& c : cases) {
    Settings s;
    s.proxyMode = "manual";
    s.proxy = c.proxy;
    s.proxyUser = c.user;
    s.proxyPass = c.password;
    s.proxyBypass = c.bypass;
    const auto p = torrent_proxy(s);
    EXPECT_EQ(p.kind, c.kind) << c.proxy;
    EXPECT_EQ(p.host, c.host) << c.proxy;
    EXPECT_EQ(p.port, c.port) << c.proxy;
    // With no proxy the login is not compared: the last two rows have a user and password in the
    // settings, but no proxy to use them.
    if (c.kind != Kind::none) {
      EXPECT_EQ(p.user, c.user) << c.proxy;
      EXPECT_EQ(p.password, c.password) << c.proxy;
    }
  }
}

// Only a SOCKS5 proxy carries UDP: behind the others DHT stays off.
TEST(TorrentProxySettings, OnlySocks5CarriesUdp) {
  using Kind = torrent::TorrentProxy::Kind;
  // No proxy counts as carrying UDP, since traffic then goes out directly. The kind is cast to int
  // for the message because a scoped enum has no stream output of its own.
  for (const auto& [kind, udp] : {std::pair{Kind::none, true}, std::pair{Kind::http, false},
                                  std::pair{Kind::socks4, false}, std::pair{Kind::socks5, true}})
    EXPECT_EQ(torrent::TorrentProxy{kind}.carries_udp(), udp) << static_cast<int>(kind);
}

}  // namespace
}  // namespace velloran
