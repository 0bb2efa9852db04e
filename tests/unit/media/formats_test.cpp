// The format list: usable formats, the best stream per size and frame rate, sizes, labels, the
// fallbacks, the order and the JSON form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/writer.h"
#include "media/formats.h"

namespace velloran::media {
namespace {

using nlohmann::json;

// Order counts as much as content here: tests compare the result with a whole vector, so a
// missing, extra or misplaced format fails them.
std::vector<std::string> ids(const std::vector<FormatOption>& list) {
  std::vector<std::string> out;
  for (const auto& f : list) out.push_back(f.id);
  return out;
}

// The pointer leads into `list`, so tests keep the parsed list in a local for as long as they use
// it. An id that is not listed gives nullptr, which "aw" below relies on.
const FormatOption* find(const std::vector<FormatOption>& list, const std::string& id) {
  for (const auto& f : list)
    if (f.id == id) return &f;
  return nullptr;
}

// One codec goes by several names, so avc1.640028 and H264 both give H.264. A codec outside the
// known ones keeps its own name up to the dot, in capitals: theora.x becomes THEORA.
TEST(CodecLabel, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"avc1.640028", "H.264"}, {"H264", "H.264"}, {"hev1.1", "H.265"}, {"hvc1", "H.265"}, {"h265", "H.265"},
      {"vp9", "VP9"},           {"vp09.00", "VP9"}, {"av01.0.08M", "AV1"}, {"mp4a.40.2", "AAC"}, {"opus", "Opus"},
      {"mp3", "MP3"},           {"theora.x", "THEORA"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(codec_label(in), out) << in;
}

TEST(FormatList, SnapshotsAreNeverListed) {
  // Either mark is enough to drop a format: "a" has the mhtml extension, while "b" has only the
  // protocol and even names a video codec.
  const auto doc = json::parse(R"({"formats":[
    {"format_id":"a","ext":"mhtml","vcodec":"none","acodec":"none","height":100},
    {"format_id":"b","protocol":"mhtml","vcodec":"avc1","height":200},
    {"format_id":"c","vcodec":"avc1","acodec":"mp4a","height":300,"ext":"mp4"}]})");
  // The three MP3 entries are not in the document. The parser adds them after the listed formats,
  // by falling bit rate.
  EXPECT_EQ(ids(parse_engine_formats(doc)), (std::vector<std::string>{"c", "mp3-320", "mp3-192", "mp3-128"}));
}

// Formats compete only within one height and frame rate. A missing fps falls on the same key as
// 29.97, so there the rate of 1000 beats 900 and one entry is left, while 1080 at 30 and 1080 at
// 60 both stay.
TEST(FormatList, BestStreamPerSizeAndFrameRate) {
  struct Case {
    const char* name;
    const char* formats;
    std::vector<std::string> video_ids;
  };
  const Case cases[] = {
      {"H.264 beats VP9 of a higher rate",
       R"([{"format_id":"v9","vcodec":"vp9","acodec":"opus","height":1080,"fps":30,"tbr":2500},
           {"format_id":"h4","vcodec":"avc1","acodec":"mp4a","height":1080,"fps":30,"tbr":4500}])",
       {"h4"}},
      {"higher rate within a codec",
       R"([{"format_id":"a","vcodec":"avc1","acodec":"mp4a","height":1080,"tbr":4500},
           {"format_id":"b","vcodec":"avc1","acodec":"mp4a","height":1080,"tbr":5000}])",
       {"b"}},
      {"equal scores keep the first",
       R"([{"format_id":"a","vcodec":"avc1","acodec":"mp4a","height":720,"tbr":1000},
           {"format_id":"b","vcodec":"avc1","acodec":"mp4a","height":720,"tbr":1000}])",
       {"a"}},
      {"29.97 and no fps share a key",
       R"([{"format_id":"a","vcodec":"avc1","acodec":"mp4a","height":720,"fps":29.97,"tbr":1000},
           {"format_id":"b","vcodec":"avc1","acodec":"mp4a","height":720,"tbr":900}])",
       {"a"}},
      {"sorted by height then fps",
       R"([{"format_id":"s","vcodec":"avc1","acodec":"mp4a","height":360},
           {"format_id":"h30","vcodec":"avc1","acodec":"mp4a","height":1080,"fps":30},
           {"format_id":"h60","vcodec":"avc1","acodec":"mp4a","height":1080,"fps":60}])",
       {"h60", "h30", "s"}},
  };
  for (const auto& c : cases) {
    const auto list = parse_engine_formats(json::parse(std::string(R"({"formats":)") + c.formats + "}"));
    std::vector<std::string> video;
    // Without this filter the MP3 entries that the parser appends would have to be in each
    // expected list.
    for (const auto& f : list)
      if (f.kind == "video") video.push_back(f.id);
    EXPECT_EQ(video, c.video_ids) << c.name;
  }
}

TEST(FormatList, LabelsFromSizeAndFrameRate) {
  const auto doc = json::parse(R"({"formats":[
    {"format_id":"a","vcodec":"avc1","acodec":"mp4a","height":1080,"width":1920,"fps":60},
    {"format_id":"b","vcodec":"avc1","acodec":"mp4a","height":720,"width":1280,"fps":30},
    {"format_id":"c","vcodec":"avc1","acodec":"mp4a","height":1920,"width":1080,"fps":24}]})");
  const auto list = parse_engine_formats(doc);
  // A frame rate of 60 is added to the label; 30 and 24 in the next two are not.
  EXPECT_EQ(find(list, "a")->label, "1080p60");
  EXPECT_EQ(find(list, "b")->label, "720p");
  // An upright video is named by its shorter side: 1080 wide and 1920 high is 1080p, not 1920p.
  EXPECT_EQ(find(list, "c")->label, "1080p");
  // Only the label uses the shorter side; the field keeps the height as given.
  EXPECT_EQ(find(list, "c")->height, 1920U);
}

TEST(FormatList, VideoOnlyGetsSoundForSelectorAndSize) {
  const auto doc = json::parse(R"({"duration":10,"formats":[
    {"format_id":"aw","vcodec":"none","acodec":"opus","ext":"webm","abr":160,"filesize":1000},
    {"format_id":"am","vcodec":"none","acodec":"mp4a","ext":"m4a","abr":128,"filesize":500},
    {"format_id":"vm","vcodec":"avc1","ext":"mp4","height":720,"filesize":10000},
    {"format_id":"vw","vcodec":"vp9","ext":"webm","height":1080,"filesize":20000},
    {"format_id":"vx","vcodec":"avc1","ext":"mp4","height":480,"filesize_approx":3000}]})");
  const auto list = parse_engine_formats(doc);
  const auto* vm = find(list, "vm");
  // An mp4 picture asks for m4a sound first; the part after the slash is the fallback to sound of
  // any kind.
  EXPECT_EQ(vm->selector, "vm+bestaudio[ext=m4a]/vm+bestaudio");
  EXPECT_EQ(vm->size, 10500U);  // with the m4a sound
  EXPECT_FALSE(vm->sizeIsEstimate);
  // The selector adds sound, but the field still describes the fetched stream, which has none.
  EXPECT_EQ(vm->acodec, std::nullopt);
  const auto* vw = find(list, "vw");
  EXPECT_EQ(vw->selector, "vw+bestaudio");
  // The stream itself is webm, so the extension is not simply copied from it.
  EXPECT_EQ(vw->ext, "mp4");
  // 20000 + 1000: "aw" at 160 kbit/s outranks "am" at 128. For the mp4 picture above, the
  // container decided instead, giving 10000 + 500.
  EXPECT_EQ(vw->size, 21000U);  // with the best sound of any container
  // One approximate part makes the whole sum an estimate, even though the size of the sound is
  // exact.
  EXPECT_TRUE(find(list, "vx")->sizeIsEstimate);
  EXPECT_EQ(list.back().id, "mp3-128");
  EXPECT_EQ(find(list, "am")->kind, "audio");
  EXPECT_EQ(find(list, "am")->label, "Audio 128 kbps");
  // The webm sound counts towards the size of "vw" but gets no entry of its own; only the m4a one
  // does.
  EXPECT_EQ(find(list, "aw"), nullptr);
}

TEST(FormatList, SizeRules) {
  struct Case {
    const char* name;
    const char* doc;
    std::optional<std::uint64_t> size;
    // Stays true when the size is unknown. Of these cases only the first is exact, as both of its
    // parts give whole byte counts.
    bool estimate;
  };
  // Sizes add up over picture and sound, 10 + 7 = 17, and one missing part leaves no size at all.
  // Where filesize is unusable, the rate and the duration stand in: 1 kbit/s over 8 s is 8000
  // bits, or 1000 bytes.
  const Case cases[] = {
      {"mp4 without m4a sound uses any", R"({"formats":[
         {"format_id":"a","vcodec":"none","acodec":"opus","ext":"webm","filesize":7},
         {"format_id":"v","vcodec":"avc1","ext":"mp4","height":720,"filesize":10}]})",
       17, false},
      {"sound without size makes it unknown", R"({"formats":[
         {"format_id":"a","vcodec":"none","acodec":"mp4a","ext":"m4a"},
         {"format_id":"v","vcodec":"avc1","ext":"mp4","height":720,"filesize":10}]})",
       std::nullopt, true},
      {"fractional filesize is not exact", R"({"duration":8,"formats":[
         {"format_id":"v","vcodec":"avc1","acodec":"mp4a","height":720,"filesize":10.5,"tbr":1}]})",
       1000, true},
      {"no duration, no tbr estimate", R"({"formats":[
         {"format_id":"v","vcodec":"avc1","acodec":"mp4a","height":720,"tbr":1}]})",
       std::nullopt, true},
  };
  for (const auto& c : cases) {
    const auto list = parse_engine_formats(json::parse(c.doc));
    const auto* v = find(list, "v");
    // ASSERT ends the test here; EXPECT would go on and dereference the null pointer below.
    ASSERT_NE(v, nullptr) << c.name;
    EXPECT_EQ(v->size, c.size) << c.name;
    EXPECT_EQ(v->sizeIsEstimate, c.estimate) << c.name;
  }
}

TEST(FormatList, FallbackLabelsFromNotes) {
  struct Case {
    const char* note;
    const char* label;
    std::uint32_t height;
  };
  // A number in the note wins over a word, so "HD 1080p" is 1080 and not 720. A bare 480 is taken
  // as a height but 500 is not, and ends as "Video" with height 1. "uhd" contains "hd" and must
  // still give 2160.
  const Case cases[] = {{"hd", "HD", 720},          {"HD 1080p", "1080p", 1080}, {"480", "480p", 480},
                        {"500", "Video", 1},        {"uhd", "4K", 2160},         {"low", "SD", 360},
                        {"mobile 240p", "240p", 240}};
  for (const auto& c : cases) {
    // With no codecs and no height in the format, the note is all the label can come from.
    const auto doc = json{{"formats", json::array({{{"format_id", "f1"}, {"format_note", c.note}, {"ext", "mp4"}}})}};
    const auto list = parse_engine_formats(doc);
    ASSERT_FALSE(list.empty()) << c.note;
    EXPECT_EQ(list[0].label, c.label) << c.note;
    EXPECT_EQ(list[0].height, c.height) << c.note;
  }
  // A second format with the same label is dropped.
  const auto two = json::parse(R"({"formats":[{"format_id":"a","format_note":"hd"},{"format_id":"b","format_note":"high"}]})");
  // "high" is read as HD just like "hd", so the two collide and the first one stays.
  EXPECT_EQ(ids(parse_engine_formats(two)), (std::vector<std::string>{"a", "mp3-320", "mp3-192", "mp3-128"}));
}

TEST(FormatList, SoundOnlyPagesAndEmptyPages) {
  const auto sound = json::parse(R"({"url":"http://x/a.m4a","ext":"m4a","duration":60,"formats":[
    {"format_id":"a","vcodec":"none","acodec":"mp4a","ext":"m4a","abr":129.6}]})");
  const auto list = parse_engine_formats(sound);
  // "best" is no id from the formats array; the parser puts it ahead of the sound when the page
  // has no picture.
  EXPECT_EQ(ids(list), (std::vector<std::string>{"best", "a", "mp3-320", "mp3-192", "mp3-128"}));
  EXPECT_EQ(list[0].label, "Best");
  EXPECT_EQ(list[0].ext, "m4a");
  EXPECT_FALSE(list[0].sizeIsEstimate);
  // The label rounds 129.6 to 130, while tbr takes over the abr value unrounded.
  EXPECT_EQ(list[1].label, "Audio 130 kbps");
  EXPECT_DOUBLE_EQ(*list[1].tbr, 129.6);
  // A kilobit is 1000 bits here: 320,000 / 8 = 40,000 bytes a second, times 60.
  EXPECT_EQ(list[2].size, 2'400'000U);  // 60 s at 320 kbit/s
  // With no format there is nothing to convert, so the MP3 entries are left out too.
  EXPECT_TRUE(parse_engine_formats(json::parse(R"({"formats":[]})")).empty());
  // A document that is an array instead of an object gives an empty list, not an exception.
  EXPECT_TRUE(parse_engine_formats(json::parse("[1,2]")).empty());
}

TEST(FormatList, JsonKeepsKeyOrderAndWritesNulls) {
  FormatOption f;
  f.id = "mp3-128";
  f.selector = "bestaudio/best";
  f.label = "MP3 128 kbps";
  f.ext = "mp3";
  f.acodec = "MP3";
  f.kind = "convert";
  f.tbr = 128;
  // JSON has no number for infinity, so it must come out as null, like a value that was never set.
  f.fps = std::numeric_limits<double>::infinity();
  std::string out;
  velloran::json::Writer w(out);
  write_format(w, f);
  // Comparing the whole string pins the key order as well. Height, vcodec and size were left unset
  // above and still appear, as null; sizeIsEstimate shows its default, true.
  EXPECT_EQ(out,
            R"({"id":"mp3-128","selector":"bestaudio/best","label":"MP3 128 kbps","ext":"mp3","height":null,)"
            R"("fps":null,"vcodec":null,"acodec":"MP3","size":null,"sizeIsEstimate":true,"kind":"convert","tbr":128.0})");
}

}  // namespace
}  // namespace velloran::media
