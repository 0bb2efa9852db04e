// Reading and writing download records and their parts.
#include <gtest/gtest.h>

#include <ostream>

#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <limits>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "json/writer.h"
#include "record_text.h"
#include "sample_records.h"
#include "store/download_clean.h"
#include "store/download_read.h"
#include "store/download_value.h"
#include "store/download_write.h"

namespace velloran {
namespace {

using test::RecordText;

std::string compact(const Download& d) {
  std::string out;
  serialize_download(d, out);
  return out;
}

// Returns the keys in the order of the text. ordered_json is needed for this, since the plain json
// type sorts its keys and would hide a wrong order.
std::vector<std::string> keys_of(const std::string& object_text) {
  std::vector<std::string> keys;
  const auto parsed = nlohmann::ordered_json::parse(object_text);
  for (auto it = parsed.begin(); it != parsed.end(); ++it) keys.push_back(it.key());
  return keys;
}

// ---- Whole records ----------------------------------------------------------------------

struct RecordCase {
  const char* name;
  std::string text;
  std::string error;  // empty: must read; else part of the error
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

class RecordReading : public ::testing::TestWithParam<RecordCase> {};

// An error must contain the expected words and carry a line number above zero. The message after
// << is only evaluated when the check fails, so asking a good result for its error does no harm
// here.
TEST_P(RecordReading, ReadsOrFailsWithError) {
  const auto& c = GetParam();
  const auto r = deserialize_download(c.text);
  if (c.error.empty()) {
    EXPECT_TRUE(r.ok()) << r.error().to_string();
  } else {
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().to_string();
    EXPECT_GT(r.error().line, 0u);
  }
}

// Builds the array form of a record from its first count values. The first 35 must be present; 36
// to 39 are autoName, torrentFile, cookieJar and description, which may be left off. The 40th is
// one value too many, so positional(40) gives the "trailing elements" error. The count must not
// exceed 40, the length of the table.
std::string positional(std::size_t count) {
  // The required record in declared order, the optional slots null or defaulted.
  const std::vector<std::string> values = {
      R"("0123456789abcdef0123456789abcdef")", R"("http")", R"("https://e.test/f")", "null", R"("f")", R"("f")",
      R"("/d")", R"("Other")", R"("paused")", "10", "5", "0", "null", "0", "1", "true", "[[0,9,5]]", "null", "0",
      "1", "null", R"("main")", "1", R"({"a":"b"})", "null", "null", "null", "null", "{}", "[]", "null", "null",
      "null", "null", "null", "true", R"("/t.torrent")", R"([["d"]])", R"("note")", "1"};
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) out += (i ? "," : "") + values[i];
  return out + "]";
}

// Each case changes one thing in a record that otherwise reads, so the outcome belongs to that
// change. Null is accepted for optional members such as eta and checksum, but refused for lists,
// text and media. A repeated known key fails even with the same text or after a null. "ID" is an
// unknown key because case counts; its value is skipped, so even 1e999 passes, though it still has
// to be well-formed JSON. 4294967296 is one more than 32 bits can hold. The function at the end
// turns the case names into test names, so they may contain only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Download, RecordReading,
    ::testing::Values(
        RecordCase{"empty_object_names_id", "{}", "missing field `id`"},
        RecordCase{"required_only", RecordText().text(), ""},
        RecordCase{"missing_queue", RecordText().erase("queue").text(), "missing field `queue`"},
        RecordCase{"null_eta_is_absent", RecordText().set("eta", "null").text(), ""},
        RecordCase{"null_segments", RecordText().set("segments", "null").text(), "invalid type: null"},
        RecordCase{"null_description", RecordText().set("description", "null").text(), "invalid type: null"},
        RecordCase{"null_title", RecordText().set("title", "null").text(), "invalid type: null"},
        RecordCase{"kind_video", RecordText().set("kind", R"("video")").text(), "unknown variant `video`"},
        RecordCase{"kind_as_unit_object", RecordText().set("kind", R"({"media":null})").text(), ""},
        RecordCase{"status_case", RecordText().set("status", R"("Queued")").text(), "unknown variant `Queued`"},
        RecordCase{"category_case", RecordText().set("category", R"("video")").text(), "unknown variant `video`"},
        RecordCase{"retries_2_pow_32", RecordText().set("retries", "4294967296").text(), "expected u32"},
        RecordCase{"negative_total", RecordText().set("total", "-1").text(), "expected u64"},
        RecordCase{"done_fraction", RecordText().set("done", "1.5").text(), "floating point"},
        RecordCase{"negative_priority", RecordText().set("priority", "-5").text(), ""},
        RecordCase{"second_id_same_text", RecordText().add("id", R"("0123456789abcdef0123456789abcdef")").text(),
                   "duplicate field `id`"},
        RecordCase{"second_key_after_null", RecordText().set("eta", "null").add("eta", "1").text(),
                   "duplicate field `eta`"},
        RecordCase{"unknown_key_any_value", RecordText().set("ID", R"({"deep":[[[{"x":[]}]]],"y":1e999})").text(),
                   ""},
        RecordCase{"unknown_key_malformed_value", RecordText().set("zzz", "[1,]").text(), "trailing comma"},
        RecordCase{"headers_non_string_value", RecordText().set("headers", R"({"a":1})").text(),
                   "invalid type: number"},
        RecordCase{"media_null", RecordText().set("media", "null").text(), "invalid type: null"},
        RecordCase{"cookie_jar_null", RecordText().set("cookieJar", "null").text(), "invalid type: null"},
        RecordCase{"checksum_null", RecordText().set("checksum", "null").text(), ""},
        RecordCase{"top_level_string", R"("x")", "invalid type: string"},
        RecordCase{"positional_35", positional(35), ""},
        RecordCase{"positional_39", positional(39), ""},
        RecordCase{"positional_34", positional(34), "invalid length 34"},
        RecordCase{"positional_40", positional(40), "trailing elements"}),
    [](const auto& info) { return std::string(info.param.name); });

// Of the 39 members, cookieJar and description are left out when empty, which gives 37. The other
// optional members are still written, as null, so torrentFile is the last key here.
TEST(DownloadRecord, RequiredKeysOnlyReadAsDefaultsAndWriteBack37Members) {
  const auto r = deserialize_download(RecordText().text());
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const Download& d = r.value();
  EXPECT_FALSE(d.pageUrl || d.eta || d.error || d.finishedAt || d.cookies || d.etag || d.lastModified || d.mime ||
               d.infoHash || d.peers || d.uploadSpeed || d.checksum || d.thumbnail || d.torrentFile);
  EXPECT_TRUE(d.segments.empty() && d.headers.empty() && d.torrentFiles.empty() && d.cookieJar.empty());
  EXPECT_EQ(d.media, MediaChoice{});
  EXPECT_FALSE(d.autoName);
  EXPECT_TRUE(d.description.empty());
  const auto keys = keys_of(compact(d));
  EXPECT_EQ(keys.size(), 37u);
  EXPECT_EQ(keys.front(), "id");
  EXPECT_EQ(keys.back(), "torrentFile");
}

TEST(DownloadRecord, PositionalFormFillsTheTailWithDefaults) {
  const auto r = deserialize_download(positional(35));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_FALSE(r->autoName);
  EXPECT_FALSE(r->torrentFile);
  EXPECT_TRUE(r->cookieJar.empty());
  EXPECT_TRUE(r->description.empty());
  // In array form a segment is start, end and pos, in that order.
  EXPECT_EQ(r->segments, (std::vector<Segment>{{0, 9, 5}}));
  const auto full = deserialize_download(positional(39));
  ASSERT_TRUE(full.ok()) << full.error().to_string();
  EXPECT_TRUE(full->autoName);
  EXPECT_EQ(full->torrentFile, "/t.torrent");
  ASSERT_EQ(full->cookieJar.size(), 1u);
  EXPECT_EQ(full->cookieJar[0].domain, "d");
  EXPECT_EQ(full->description, "note");
}

// Header names are data rather than fields, so a repeated name is no error, unlike a repeated
// member of the record. "b" is given as 1 and then as 3, and 3 stays.
TEST(DownloadRecord, HeadersAreWrittenByNameAndARepeatedNameKeepsTheLaterValue) {
  const auto r = deserialize_download(RecordText().set("headers", R"({"b":"1","a":"2","b":"3"})").text());
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_NE(compact(r.value()).find(R"("headers":{"a":"2","b":"3"})"), std::string::npos);
}

TEST(DownloadRecord, CookiesAndDescriptionAreTheLastTwoOf39Members) {
  Download d = test::minimal_record();
  // One cookie with nothing but default values is enough, because it is the length of the list
  // that decides whether the member is written.
  d.cookieJar = {JarCookie{}};
  d.description = "x";
  const auto keys = keys_of(compact(d));
  ASSERT_EQ(keys.size(), 39u);
  EXPECT_EQ(keys[37], "cookieJar");
  EXPECT_EQ(keys[38], "description");
}

// The comparison covers the whole record, so a new field needs both a writer and a reader, and a
// value other than the default in full_record, before this test can notice its loss.
TEST(DownloadRecord, FullRecordSurvivesCompactRoundTrip) {
  const Download d = test::full_record();
  const auto r = deserialize_download(compact(d));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r.value(), d);
}

// Values the reader would refuse never make the list unloadable: the writer puts them in a form
// it accepts, and cleaning gives the record exactly what the list reads back.
TEST(DownloadRecord, IllFormedTextAndEndlessExpiryStillReadBack) {
  // The replacement character U+FFFD in UTF-8, which takes the place of bytes that are not valid
  // UTF-8.
  const std::string r = "\xEF\xBF\xBD";
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::function<void(Download&)> spoil;
    std::function<void(const Download&)> check;
  };
  // Each case spoils one field and checks what comes back from the written list. A stray or
  // cut-off byte becomes one replacement character; the three bytes ED A0 80, an encoded
  // surrogate, become three. The header names FE and FF both clean to the same name, and the later
  // one in map order wins, so the value is 2. JSON has no infinity, so an endless expiry becomes
  // the largest double, minus infinity the lowest, and a value that is not a number becomes 0.
  const std::vector<Case> cases = {
      {"file name", [](Download& d) { d.fileName = "caf\xE9.zip"; },
       [&](const Download& d) { EXPECT_EQ(d.fileName, "caf" + r + ".zip"); }},
      {"error", [](Download& d) { d.error = std::string("HTTP 500 \xC3"); },
       [&](const Download& d) { EXPECT_EQ(d.error, "HTTP 500 " + r); }},
      {"header name and value", [](Download& d) { d.headers = {{"x-\xFF", "\x80"}}; },
       [&](const Download& d) { EXPECT_EQ(d.headers, (std::map<std::string, std::string>{{"x-" + r, r}})); }},
      {"two header names that clean to one", [](Download& d) { d.headers = {{"\xFE", "1"}, {"\xFF", "2"}}; },
       [&](const Download& d) { EXPECT_EQ(d.headers, (std::map<std::string, std::string>{{r, "2"}})); }},
      {"cookie value", [](Download& d) { d.cookieJar = {JarCookie{"d", "/", false, false, 1.0, "n", "\xED\xA0\x80"}}; },
       [&](const Download& d) { EXPECT_EQ(d.cookieJar.at(0).value, r + r + r); }},
      {"endless cookie", [&](Download& d) { d.cookieJar = {JarCookie{"d", "/", false, false, inf, "n", "v"}}; },
       [](const Download& d) { EXPECT_EQ(d.cookieJar.at(0).expires, std::numeric_limits<double>::max()); }},
      {"cookie expiring at minus infinity", [&](Download& d) { d.cookieJar = {JarCookie{"d", "/", false, false, -inf, "n", "v"}}; },
       [](const Download& d) { EXPECT_EQ(d.cookieJar.at(0).expires, std::numeric_limits<double>::lowest()); }},
      {"cookie without a number",
       [](Download& d) { d.cookieJar = {JarCookie{"d", "/", false, false, std::nan(""), "n", "v"}}; },
       [](const Download& d) { EXPECT_EQ(d.cookieJar.at(0).expires, 0.0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Download spoiled = test::full_record();
    c.spoil(spoiled);
    std::string file;
    serialize_download_list({spoiled}, file);
    const auto back = deserialize_download_list(file);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    ASSERT_EQ(back.value().size(), 1u);
    c.check(back.value()[0]);
    Download cleaned = spoiled;
    // clean_download changes the record in place and returns whether it changed anything. Its
    // result must equal what the file gives back, or the record in memory and the one loaded at
    // the next start would differ. A second run finds nothing to do.
    EXPECT_TRUE(clean_download(cleaned));
    EXPECT_EQ(back.value()[0], cleaned);
    EXPECT_FALSE(clean_download(cleaned)) << "nothing left to clean";
  }
  // A sound record passes through unchanged and is reported as such.
  Download sound = test::full_record();
  EXPECT_FALSE(clean_download(sound));
  EXPECT_EQ(sound, test::full_record());
}

TEST(DownloadRecord, FinishedAtFieldWriter) {
  for (const auto& [value, text] : std::vector<std::pair<std::optional<std::int64_t>, std::string>>{
           {std::nullopt, R"({"finishedAt":null})"}, {-12, R"({"finishedAt":-12})"}, {0, R"({"finishedAt":0})"}}) {
    std::string out;
    json::Writer w(out);
    // The function writes only a key and its value, so the caller has to open and close the object
    // around it. No value is written as null rather than left out.
    w.begin_object();
    serialize_finished_at_field(w, value);
    w.end_object();
    EXPECT_EQ(out, text);
  }
}

// ---- Parts inside a record (JSON text) --------------------------------------------------

struct PartCase {
  const char* name;
  const char* key;     // the record member holding the part
  std::string value;   // raw JSON of that member
  std::string written; // expected compact text of the member as written back, or part of the error
  bool ok = true;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const PartCase& c, std::ostream* os) { *os << c.name; }

class PartReading : public ::testing::TestWithParam<PartCase> {};

// The part is put into a record that is otherwise complete, so a failure can only come from the
// part. For a part that reads, the search looks at the member as written back, where unknown keys
// are gone and absent optional values appear as null.
TEST_P(PartReading, ReadsAndWritesBackOrFails) {
  const auto& c = GetParam();
  const auto r = deserialize_download(RecordText().set(c.key, c.value).text());
  if (!c.ok) {
    ASSERT_FALSE(r.ok()) << "read unexpectedly";
    EXPECT_NE(r.error().message.find(c.written), std::string::npos) << r.error().to_string();
    return;
  }
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const std::string out = compact(r.value());
  EXPECT_NE(out.find(c.written), std::string::npos) << out;
}

// A whole-number field refuses any number written with a point or an exponent, even 1.0 or 1e3.
// Array forms differ in what they tolerate: a segment needs its three values and media its four,
// so three nulls are too few although each could be null, while a cookie may stop early and take
// defaults for the rest. Eight values are too many even for a cookie. An expiry is a double, so a
// whole number is accepted and written back with ".0". The last case finds torrentFile directly
// before the closing brace, which shows that the empty cookie jar was left out.
INSTANTIATE_TEST_SUITE_P(
    Parts, PartReading,
    ::testing::Values(
        PartCase{"segment_extra_key", "segments", R"([{"start":1,"x":[],"end":2,"pos":1}])",
                 R"("segments":[{"start":1,"end":2,"pos":1}])"},
        PartCase{"segment_array", "segments", "[[0,1048575,0]]", R"("segments":[{"start":0,"end":1048575,"pos":0}])"},
        PartCase{"segment_no_pos", "segments", R"([{"start":0,"end":1}])", "missing field `pos`", false},
        PartCase{"segment_negative_start", "segments", R"([{"start":-1,"end":1,"pos":0}])", "expected u64", false},
        PartCase{"segment_end_fraction", "segments", R"([{"start":0,"end":1.0,"pos":0}])", "floating point", false},
        PartCase{"segment_end_exponent", "segments", R"([{"start":0,"end":1e3,"pos":0}])", "floating point", false},
        PartCase{"segment_repeated_key", "segments", R"([{"start":0,"end":1,"pos":0,"pos":0}])",
                 "duplicate field `pos`", false},
        PartCase{"segment_short_array", "segments", "[[0,1]]", "expected struct Segment with 3 elements", false},
        PartCase{"media_empty", "media", "{}",
                 R"("media":{"format":null,"label":null,"audioFormat":null,"audioKbps":null})"},
        PartCase{"media_kbps_max", "media", R"({"audioKbps":4294967295})", R"("audioKbps":4294967295})"},
        PartCase{"media_kbps_overflow", "media", R"({"audioKbps":4294967296})", "expected u32", false},
        PartCase{"media_kbps_fraction", "media", R"({"audioKbps":320.5})", "floating point", false},
        PartCase{"media_short_array_of_nulls", "media", "[null,null,null]", "invalid length 3", false},
        PartCase{"media_array", "media", R"(["f","l","mp3",128])",
                 R"("media":{"format":"f","label":"l","audioFormat":"mp3","audioKbps":128})"},
        PartCase{"media_string", "media", R"("best")", "invalid type: string", false},
        PartCase{"torrent_file_no_selected", "torrentFiles", R"([{"index":0,"name":"a","size":1}])",
                 "missing field `selected`", false},
        PartCase{"torrent_files_empty", "torrentFiles", "[]", R"("torrentFiles":[])"},
        PartCase{"torrent_file_array", "torrentFiles", R"([[2,"a",3,true]])",
                 R"("torrentFiles":[{"index":2,"name":"a","size":3,"selected":true}])"},
        PartCase{"checksum_empty_object", "checksum", "{}", "missing field `algo`", false},
        PartCase{"checksum_algo_only", "checksum", R"({"algo":"md5"})",
                 R"("checksum":{"algo":"md5","expected":null,"actual":null,"ok":null})"},
        PartCase{"checksum_null", "checksum", "null", R"("checksum":null)"},
        PartCase{"cookie_empty_object", "cookieJar", "[{}]",
                 R"("cookieJar":[{"domain":"","path":"","secure":false,"httpOnly":false,"expires":0.0,"name":"","value":""}])"},
        PartCase{"cookie_two_strings", "cookieJar", R"([["d","/p"]])",
                 R"("cookieJar":[{"domain":"d","path":"/p","secure":false,"httpOnly":false,"expires":0.0,"name":"","value":""}])"},
        PartCase{"cookie_eight_values", "cookieJar", R"([["","",false,false,0,"","",1]])", "trailing elements",
                 false},
        PartCase{"cookie_expires_null", "cookieJar", R"([{"expires":null}])", "invalid type: null", false},
        PartCase{"cookie_expires_string", "cookieJar", R"([{"expires":"1"}])", "invalid type: string", false},
        PartCase{"cookie_expires_whole", "cookieJar", R"([{"expires":1700000000}])", R"("expires":1700000000.0)"},
        PartCase{"cookie_repeated_key", "cookieJar", R"([{"name":"a","name":"b"}])", "duplicate field `name`",
                 false},
        PartCase{"cookie_jar_empty_left_out", "cookieJar", "[]", R"("torrentFile":null})"}),
    [](const auto& info) { return std::string(info.param.name); });

// The end is inclusive: 0 to 99 covers 100 positions, so pos 0 leaves 100 and pos 100 leaves none.
// Reading the end as exclusive would be off by one.
TEST(DownloadParts, CompleteSegmentHasNothingMissing) {
  const Segment s{0, 99, 100};
  EXPECT_TRUE(s.complete());
  EXPECT_EQ(s.remaining(), 0u);
  EXPECT_EQ((Segment{0, 99, 0}).remaining(), 100u);
}

TEST(DownloadParts, ChecksumWriterAlwaysWritesFourKeys) {
  std::string out;
  json::Writer w(out);
  serialize_checksum(Checksum{"sha1", std::nullopt, "ab", false}, w);
  // An ok of false, a checksum that did not match, stays distinct from null, where nothing is
  // known yet.
  EXPECT_EQ(out, R"({"algo":"sha1","expected":null,"actual":"ab","ok":false})");
}

// The caller chooses the key, and the function writes it together with the whole array. A record
// uses "torrentFiles" for the same list.
TEST(DownloadParts, TorrentFileListUnderAnyKey) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  serialize_torrent_file(w, "files", {{1, "x", 2, false}});
  w.end_object();
  EXPECT_EQ(out, R"({"files":[{"index":1,"name":"x","size":2,"selected":false}]})");
}

// ---- Parts from parsed values -------------------------------------------------------------

struct ValueCase {
  const char* name;
  std::string value;
  std::string expected;  // "absent", a description of what was read, or part of the error
  bool ok = true;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.name; }

std::string describe_kind(const std::optional<DownloadKind>& k) { return k ? std::string(to_text(*k)) : "absent"; }

class KindFromValue : public ::testing::TestWithParam<ValueCase> {};

// Here the text is already parsed, so the cases must be valid JSON: parse throws on anything else
// before deserialize_kind is reached. Only the shape and the value are under test.
TEST_P(KindFromValue, Reads) {
  const auto& c = GetParam();
  const auto r = deserialize_kind(nlohmann::json::parse(c.value));
  if (c.ok) {
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(describe_kind(r.value()), c.expected);
  } else {
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message.find(c.expected), std::string::npos) << r.error().message;
  }
}

// Null means that no kind was given and is not an error. A kind may be a plain string or an object
// with that one key and a null value; an object with no key, with two keys or with a value other
// than null is refused. The names are matched in small letters only.
INSTANTIATE_TEST_SUITE_P(
    Kinds, KindFromValue,
    ::testing::Values(ValueCase{"null", "null", "absent"}, ValueCase{"text", R"("media")", "media"},
                      ValueCase{"unit_object", R"({"media":null})", "media"},
                      ValueCase{"upper_case", R"("HTTP")", "expected one of `http`, `media`, `torrent`", false},
                      ValueCase{"object_value_1", R"({"http":1})", "unit variant", false},
                      ValueCase{"empty_object", "{}", "empty object", false},
                      ValueCase{"two_keys", R"({"http":null,"media":null})", "more than one key", false},
                      ValueCase{"number", "1", "invalid type: number", false},
                      ValueCase{"boolean", "true", "invalid type: boolean", false},
                      ValueCase{"array", R"(["http"])", "invalid type: array", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DownloadPartsFromValue, MediaChecksumAndCookies) {
  // nullptr turns into a JSON null. The result is then a success that holds an empty optional, so
  // value() tells whether reading worked and has_value() whether there was anything to read.
  EXPECT_FALSE(deserialize_media_choice(nullptr).value().has_value());
  const auto media = deserialize_media_choice(nlohmann::json::parse(R"({"audioFormat":"mp3","audioKbps":320,"x":1})"));
  ASSERT_TRUE(media.ok()) << media.error().to_string();
  EXPECT_EQ(media.value(), (MediaChoice{std::nullopt, std::nullopt, "mp3", 320}));
  // 320.0 is stored as a floating-point number and refused, as in the text reader, although its
  // value is whole.
  EXPECT_FALSE(deserialize_media_choice(nlohmann::json::parse(R"({"audioKbps":320.0})")).ok());
  EXPECT_FALSE(deserialize_media_choice(nlohmann::json::parse("[null]")).ok());

  EXPECT_FALSE(deserialize_checksum(nullptr).value().has_value());
  // An empty object is not the same as null: it claims to be a checksum and then lacks the
  // required algo.
  EXPECT_FALSE(deserialize_checksum(nlohmann::json::object()).ok());
  const auto sum = deserialize_checksum(nlohmann::json::parse(R"(["md5","ab",null,null])"));
  ASSERT_TRUE(sum.ok()) << sum.error().to_string();
  EXPECT_EQ(sum.value(), (Checksum{"md5", "ab", std::nullopt, std::nullopt}));

  EXPECT_FALSE(deserialize_jar_cookie(nullptr).value().has_value());
  // Despite its singular name the function reads a whole jar, so it expects an array and refuses a
  // single object. Inside the array, cookies in object form and in array form may be mixed.
  EXPECT_FALSE(deserialize_jar_cookie(nlohmann::json::object()).ok());
  const auto jar = deserialize_jar_cookie(nlohmann::json::parse(R"([{"name":"n","expires":5},["d"]])"));
  ASSERT_TRUE(jar.ok()) << jar.error().to_string();
  ASSERT_EQ(jar.value()->size(), 2u);
  EXPECT_EQ((*jar.value())[0].expires, 5.0);
  EXPECT_EQ((*jar.value())[1].domain, "d");
  EXPECT_FALSE(deserialize_jar_cookie(nlohmann::json::parse(R"([{"expires":"5"}])")).ok());
}

// The index is the place of the field in the array form of a cookie, 0 to 6. 7 stands for every
// other key, including "httponly", because case counts.
TEST(DownloadPartsFromValue, CookieFieldMatcher) {
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"domain", 0}, {"path", 1}, {"secure", 2}, {"httpOnly", 3}, {"expires", 4},
      {"name", 5},   {"value", 6}, {"httponly", 7}, {"", 7},       {"expirationDate", 7}};
  for (const auto& [key, index] : cases) EXPECT_EQ(match_jar_cookie_field(key), index) << key;
}

// ---- Payload values -----------------------------------------------------------------------

TEST(DownloadValue, KeysSortedAtEveryLevelWithTheWrittenMembers) {
  Download d = test::full_record();
  // An infinite expiry shows up as null in the dumped payload, unlike in the written list, where
  // it becomes the largest double.
  d.cookieJar[1].expires = std::numeric_limits<double>::infinity();
  const std::string text = download_to_value(d).dump();
  // Searching backwards from position 0 can only match at the start of the text, so this checks
  // that autoName comes first. The next check includes the closing brace and so finds url last.
  EXPECT_EQ(text.rfind(R"({"autoName":)", 0), 0u) << text;
  EXPECT_NE(text.find(R"("url":"https://files.example.test/setup.exe?x=1&y=\"2\""})"), std::string::npos);
  EXPECT_NE(text.find(R"({"end":5242879,"pos":2621440,"start":0})"), std::string::npos);
  EXPECT_NE(text.find(R"("checksum":{"actual":null,"algo":"sha256","expected":"ab12","ok":null})"), std::string::npos);
  EXPECT_NE(text.find(R"("expires":null)"), std::string::npos);
  EXPECT_NE(text.find(R"({"index":0,"name":"a/b.bin","selected":true,"size":123})"), std::string::npos);

  // Same members and values as the written form.
  d.cookieJar[1].expires = 2.5;
  // The expiry had to be made finite first, since the two forms treat infinity differently. The
  // comparison ignores member order: the payload is sorted and the written form is not, yet both
  // must hold the same members and values.
  EXPECT_EQ(download_to_value(d), nlohmann::json::parse(compact(d)));
  const Download m = test::minimal_record();
  const auto value = download_to_value(m);
  EXPECT_EQ(value, nlohmann::json::parse(compact(m)));
  EXPECT_FALSE(value.contains("cookieJar"));
  EXPECT_FALSE(value.contains("description"));
  EXPECT_TRUE(value["checksum"].is_null());
  // The priority has to stay an integer in the payload and not turn into a floating-point number.
  EXPECT_TRUE(value["priority"].is_number_integer());
  EXPECT_EQ(kind_to_value(DownloadKind::Torrent), "torrent");
}

// ---- downloads.json layout ----------------------------------------------------------------

std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(VELLORAN_FIXTURES_DIR) + "/store/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The stored file is compared in both directions: the writer must produce exactly its bytes, and
// the reader must turn those bytes into the same two records in the same order. A deliberate
// change of the layout therefore needs a new fixture.
TEST(DownloadList, WrittenLayoutMatchesGoldenFileByteForByte) {
  const std::vector<Download> list = {test::full_record(), test::minimal_record()};
  std::string out;
  serialize_download_list(list, out);
  const std::string golden = read_fixture("downloads.json");
  // Stops here when the fixture is missing, before an empty text is compared and parsed.
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(out, golden);
  const auto back = deserialize_download_list(golden);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(back.value(), list);
}

TEST(DownloadList, EmptyListIsTwoCharacters) {
  std::string out;
  serialize_download_list({}, out);
  EXPECT_EQ(out, "[]");
}

TEST(DownloadList, OneBadRecordFailsTheWholeListWithItsPosition) {
  const std::string text = "[\n" + RecordText().text() + ",\n" + RecordText().erase("id").text() + "\n]";
  const auto r = deserialize_download_list(text);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("missing field `id`"), std::string::npos);
  EXPECT_EQ(r.error().line, 3u);
}

}  // namespace
}  // namespace velloran
