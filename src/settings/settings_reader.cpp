/*
 * Fills a Settings record, or one of its parts, from either JSON text or a parsed value, with each
 * template written once over the source type. A record may come as an object or as an array: both
 * paths turn a member into an index, its place in a key list or in the array, and hand that to the
 * same callback. The case numbers therefore have to follow the order of the key lists. The source
 * is consumed as it is read, so members are taken in input order. Failures travel as exceptions
 * and become a Result in the two whole-record functions.
 */
#include "settings/settings_reader.h"

#include <bitset>
#include <cmath>
#include <limits>
#include <type_traits>

#include "json/fields.h"

namespace velloran {
namespace {

// The order is part of the format: a key's index is its case number in read_schedule and its place
// in the array form.
constexpr std::array<std::string_view, 5> schedule_keys = {"enabled", "startMinute", "stopMinute", "days",
                                                           "whenDone"};
// read_site_login picks the member by this index and treats everything past 1 as the password.
constexpr std::array<std::string_view, 3> site_login_keys = {"site", "user", "password"};

// The positional form. Past `max` elements a text fails like any text after the expected end;
// a parsed value can name its length, so it does.
template <class Src, class F>
void read_array_form(Src& in, std::size_t min, std::size_t max, std::string_view what, F&& on_field) {
  in.begin_array();
  std::size_t count = 0;
  while (in.next_element()) {
    // At this point count is the index of the element about to be read. With max 5, the sixth
    // element is stopped here, before on_field gets an index that no case handles.
    if (count == max) {
      if constexpr (std::is_same_v<Src, json::ValueSource>) {
        // The element that tripped the check counts too: for seven elements and max 5 the total
        // starts at 6 and the loop adds the last one, giving 7.
        std::size_t total = count + 1;
        while (in.next_element()) ++total;
        in.fail("invalid length " + std::to_string(total) + ", expected " + std::string(what));
      } else {
        in.fail("trailing elements: expected " + std::string(what));
      }
    }
    on_field(count);
    ++count;
  }
  // A short array shows only at its end. With min 0 this never fails, and the members past the end
  // keep what the record started with.
  if (count < min) in.fail("invalid length " + std::to_string(count) + ", expected " + std::string(what));
}

template <class Src>
std::uint16_t read_u16(Src& in) {
  // Passing 65535 as the bound is what keeps the narrowing cast from dropping bits.
  return static_cast<std::uint16_t>(in.read_unsigned(std::numeric_limits<std::uint16_t>::max(), "u16"));
}

// Any number, kept as the nearest single-precision value. A settings file's magnitude beyond
// that range is held as the largest finite value of its sign, so the record always writes
// back as a number; the command's argument keeps infinity and leaves the repair to the command.
template <class Src>
float read_f32(Src& in) {
  const double wide = in.read_double();
  if constexpr (std::is_same_v<Src, json::TextSource>) {
    // The comparison is made in double, before narrowing: 1e39 in a settings file becomes about
    // 3.4e38, and -1e39 the same with a minus sign.
    constexpr double largest = std::numeric_limits<float>::max();
    if (wide > largest) return std::numeric_limits<float>::max();
    if (wide < -largest) return std::numeric_limits<float>::lowest();
  }
  return static_cast<float>(wide);
}

// A schedule is taken whole or not at all. A settings object whose schedule lacks one key fails
// altogether; the gap is not filled from the default schedule.
template <class Src>
Schedule read_schedule(Src& in) {
  Schedule s;
  const json::Kind kind = in.peek();
  const auto on_field = [&](std::size_t i) {
    switch (i) {
      case 0: s.enabled = in.read_bool(); break;
      case 1: s.startMinute = json::read_u32(in); break;
      case 2: s.stopMinute = json::read_u32(in); break;
      case 3:
        // The kind is tested first so that a non-array is reported as a wrong type. Each day only
        // has to fit in 0 to 255; no narrower range is checked here.
        if (in.peek() != json::Kind::Array) in.fail_type("a sequence");
        in.begin_array();
        while (in.next_element()) s.days.push_back(static_cast<std::uint8_t>(in.read_unsigned(255, "u8")));
        break;
      case 4: s.whenDone = in.read_string(); break;
    }
  };
  if (kind == json::Kind::Object) {
    const auto seen = json::read_members(in, schedule_keys, on_field);
    // read_members reports the keys it met as one bit per index, and the mask with all five bits
    // set makes each of them required.
    json::require_fields(in, schedule_keys, seen, std::bitset<5>().set());
  } else if (kind == json::Kind::Array) {
    read_array_form(in, 5, 5, "struct Schedule with 5 elements", on_field);
  } else {
    in.fail_type("struct Schedule");
  }
  return s;
}

// No member is required here, unlike in a schedule: the array ["a", "b"] gives site a and user b
// and leaves the password as a new SiteLogin has it. An object with keys left out works the same
// way.
template <class Src>
SiteLogin read_site_login(Src& in) {
  SiteLogin login;
  const auto on_field = [&](std::size_t i) {
    std::string text = in.read_string();
    (i == 0 ? login.site : i == 1 ? login.user : login.password) = std::move(text);
  };
  const json::Kind kind = in.peek();
  if (kind == json::Kind::Object) {
    (void)json::read_members(in, site_login_keys, on_field);
  } else if (kind == json::Kind::Array) {
    read_array_form(in, 0, 3, "struct SiteLogin with 3 elements", on_field);
  } else {
    in.fail_type("struct SiteLogin");
  }
  return login;
}

// One entry that read_site_login rejects throws past the loop, so a partly filled list is never
// returned.
template <class Src>
std::vector<SiteLogin> read_site_logins(Src& in) {
  if (in.peek() != json::Kind::Array) in.fail_type("a sequence");
  std::vector<SiteLogin> logins;
  in.begin_array();
  while (in.next_element()) logins.push_back(read_site_login(in));
  return logins;
}

// A map of text keys. A repeated name inside it is no fault: the later value wins.
template <class Src, class V, class F>
std::map<std::string, V> read_map(Src& in, F&& read_value) {
  if (in.peek() != json::Kind::Object) in.fail_type("a map");
  std::map<std::string, V> map;
  // One buffer serves all the names, and the map stores its own copy. The value is read before the
  // insertion, so a value that fails adds no entry.
  std::string key;
  in.begin_object();
  while (in.next_key(key)) map.insert_or_assign(key, read_value());
  return map;
}

// The index is a place in settings_keys and equally a place in the array form. A new member needs
// a key at the end of that list, a case here and a line in write_settings; putting it in the
// middle would shift the meaning of every later array element.
template <class Src>
void read_settings_field(Src& in, std::size_t i, Settings& s) {
  const auto text = [&](std::string& field) { field = in.read_string(); };
  const auto flag = [&](bool& field) { field = in.read_bool(); };
  switch (i) {
    case 0: text(s.downloadDir); break;
    case 1: flag(s.sortIntoCategories); break;
    case 2: s.maxParallel = json::read_u32(in); break;
    case 3: s.connectionsPerDownload = json::read_u32(in); break;
    case 4: s.speedLimitKbps = json::read_u64(in); break;
    case 5: flag(s.clipboardWatch); break;
    case 6: flag(s.startOnLogin); break;
    case 7: flag(s.minimizeToTray); break;
    case 8: text(s.theme); break;
    case 9: flag(s.notifyOnComplete); break;
    case 10: s.autoRetry = json::read_u32(in); break;
    case 11: text(s.captureExtensions); break;
    case 12: text(s.excludedSites); break;
    case 13: flag(s.seedAfterDownload); break;
    case 14: s.torrentListenPort = read_u16(in); break;
    case 15: s.schedule = read_schedule(in); break;
    case 16: text(s.userAgent); break;
    case 17: flag(s.onboardingDone); break;
    case 18: text(s.proxy); break;
    case 19: flag(s.showAddPopup); break;
    case 20: flag(s.showCompletePopup); break;
    case 21: flag(s.loginSetupDone); break;
    case 22: text(s.onDuplicate); break;
    case 23: flag(s.soundOnComplete); break;
    case 24: flag(s.soundOnFailed); break;
    case 25: s.torrentUploadLimitKbps = json::read_u64(in); break;
    case 26: s.torrentSeedRatio = read_f32(in); break;
    case 27: s.torrentPeerLimit = json::read_u32(in); break;
    case 28: flag(s.torrentDht); break;
    case 29: flag(s.torrentUpnp); break;
    case 30: flag(s.torrentExtraTrackers); break;
    case 31: s.categoryDirs = read_map<Src, std::string>(in, [&] { return in.read_string(); }); break;
    case 32: flag(s.virusScan); break;
    case 33: flag(s.keepServerDate); break;
    case 34: flag(s.showVideoButton); break;
    case 35: flag(s.captureAllTypes); break;
    case 36: text(s.proxyMode); break;
    case 37: text(s.proxyUser); break;
    case 38: text(s.proxyPass); break;
    case 39: text(s.proxyBypass); break;
    case 40: s.serverLimits = read_map<Src, std::uint32_t>(in, [&] { return json::read_u32(in); }); break;
    case 41: flag(s.quotaEnabled); break;
    case 42: s.quotaMb = json::read_u64(in); break;
    case 43: s.quotaHours = json::read_u32(in); break;
    case 44: s.siteLogins = read_site_logins(in); break;
  }
}

// Reads into the default record: every key the input does not give keeps its default, and a
// key that is given replaces its default whole (maps and lists included).
template <class Src>
Settings read_settings(Src& in) {
  const json::Kind kind = in.peek();
  if (kind != json::Kind::Object && kind != json::Kind::Array) in.fail_type("struct Settings");
  Settings s = default_settings();
  const auto on_field = [&](std::size_t i) { read_settings_field(in, i, s); };
  if (kind == json::Kind::Object) {
    (void)json::read_members(in, settings_keys, on_field);
  } else {
    // With 0 as the minimum, [] gives the plain defaults, and an array of two sets just
    // downloadDir and sortIntoCategories. The 45 in the message is written out by hand and has to
    // change along with settings_keys.
    read_array_form(in, 0, settings_keys.size(), "struct Settings with 45 elements", on_field);
  }
  return s;
}

}  // namespace

// The templates are local to this file; these four functions bind them to the two sources, so
// callers elsewhere need only the declarations.
Schedule deserialize_schedule(json::TextSource& in) { return read_schedule(in); }
Schedule schedule_from_value(json::ValueSource& in) { return read_schedule(in); }
std::vector<SiteLogin> deserialize_site_logins(json::TextSource& in) { return read_site_logins(in); }
std::vector<SiteLogin> site_logins_from_value(json::ValueSource& in) { return read_site_logins(in); }

json::Result<Settings> read_settings_text(std::string_view text) {
  return json::capture([&] {
    json::TextSource in(text);
    Settings s = read_settings(in);
    // The end of the text is checked only after the record is complete, so anything left behind it
    // fails the read. A parsed value has nothing behind it and needs no such step.
    in.finish();
    return s;
  });
}

json::Result<Settings> read_settings_value(const nlohmann::json& value) {
  return json::capture([&] {
    json::ValueSource in(value);
    return read_settings(in);
  });
}

}  // namespace velloran
