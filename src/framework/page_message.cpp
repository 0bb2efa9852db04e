/*
 * Checks the JSON a page sends and turns it into a typed PageMessage, and builds what goes back:
 * the script for an event and the JSON value of a dialog's answer. The parser reads "kind" first
 * and then only the fields which that kind uses. Bad input comes back as a message of kind invalid
 * with a sentence in error, which the caller rejects with. No state is kept between calls.
 */
#include "framework/page_message.h"

#include "framework/app_identity.h"

namespace velloran::framework {
namespace {

// A missing member and one of another type both read as empty, so callers cannot tell them from an
// empty string.
std::string string_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only a JSON true counts; a missing member, 1 or "true" all read as false.
bool bool_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

PageMessage invalid(std::string why) {
  PageMessage m;
  m.error = std::move(why);
  return m;
}

}  // namespace

PageMessage parse_page_message(const nlohmann::json& message) {
  if (!message.is_object()) return invalid("message is not an object");
  const auto kind = string_member(message, "kind");
  PageMessage m;
  if (kind == "invoke") {
    m.command = string_member(message, "command");
    if (m.command.empty()) return invalid("invoke without a command");
    auto args = message.find("args");
    // Handlers can count on an object: absent or null arguments become {}, while an array or a
    // string is refused.
    if (args == message.end() || args->is_null()) {
      m.args = nlohmann::json::object();
    } else if (args->is_object()) {
      m.args = *args;
    } else {
      return invalid("arguments are not an object");
    }
    m.kind = PageMessage::Kind::invoke;
    return m;
  }
  if (kind == "window") {
    static constexpr std::pair<std::string_view, WindowOp> ops[] = {{"minimize", WindowOp::minimize},
                                                                     {"toggle_maximize", WindowOp::toggle_maximize},
                                                                     {"close", WindowOp::close},
                                                                     {"start_dragging", WindowOp::start_dragging},
                                                                     {"overlay_open", WindowOp::overlay_open},
                                                                     {"overlay_closed", WindowOp::overlay_closed}};
    const auto op = string_member(message, "op");
    for (const auto& [name, value] : ops) {
      if (op == name) {
        m.kind = PageMessage::Kind::window_op;
        m.op = value;
        return m;
      }
    }
    return invalid("unknown window operation");
  }
  if (kind == "open_dialog" || kind == "save_dialog") {
    const auto options_it = message.find("options");
    const nlohmann::json options =
        options_it != message.end() && options_it->is_object() ? *options_it : nlohmann::json::object();
    auto& d = m.dialog;
    // A save dialog ignores "directory"; only open_dialog with "directory": true picks folders.
    d.kind = kind == "save_dialog"             ? FileDialogOptions::Kind::save
             : bool_member(options, "directory") ? FileDialogOptions::Kind::folder
                                                 : FileDialogOptions::Kind::open;
    // Forced to false for a save, so dialog_answer gives a single path there and not a list.
    d.multiple = d.kind != FileDialogOptions::Kind::save && bool_member(options, "multiple");
    d.title = string_member(options, "title");
    d.default_path = string_member(options, "defaultPath");
    if (auto filters = options.find("filters"); filters != options.end() && filters->is_array()) {
      for (const auto& f : *filters) {
        if (!f.is_object()) continue;
        FileFilter filter{string_member(f, "name"), {}};
        if (auto exts = f.find("extensions"); exts != f.end() && exts->is_array()) {
          for (const auto& e : *exts) {
            if (e.is_string() && !e.get<std::string>().empty()) filter.extensions.push_back(e.get<std::string>());
          }
        }
        // A filter left without a usable extension is dropped: ["", 5] yields none, ["",
        // "torrent"] keeps one.
        if (!filter.extensions.empty()) d.filters.push_back(std::move(filter));
      }
    }
    m.kind = PageMessage::Kind::file_dialog;
    return m;
  }
  return invalid("unknown message kind");
}

std::optional<std::string> fetched_command(std::string_view uri) {
  // Only commands without arguments that read and change nothing: a fetch carries no body.
  static constexpr std::string_view kFetched[] = {"list_downloads"};
  const std::string prefix = std::string(kPageOrigin) + "/call/";
  // substr clamps a short address here, but the one below throws when its start lies past the end,
  // so this test has to come first.
  if (uri.substr(0, prefix.size()) != prefix) return std::nullopt;
  const auto name = uri.substr(prefix.size());
  for (const auto command : kFetched) {
    if (name == command) return std::string(command);
  }
  return std::nullopt;
}

std::string emit_script(std::string_view name, const nlohmann::json& payload) {
  // The default handler throws on text that is not UTF-8; this one writes U+FFFD in its place.
  const auto replace = nlohmann::json::error_handler_t::replace;
  const auto name_json = nlohmann::json(std::string(name)).dump(-1, ' ', false, replace);
  const auto payload_json = payload.dump(-1, ' ', false, replace);
  // Before the page's bridge is there to take them, events wait in __velloranEarly (a few hundred
  // at most), which the bridge hands on when it starts.
  return "(function(){var f=window.__velloranEmit;if(typeof f==='function')f(" + name_json + "," + payload_json +
         ");else{var q=window.__velloranEarly=window.__velloranEarly||[];if(q.length<256)q.push([" + name_json + "," +
         payload_json + "]);}})();";
}

nlohmann::json dialog_answer(const FileDialogOptions& options, const std::vector<std::string>& paths) {
  // Cancelling gives null even with multiple set, so the page is not sent an empty list.
  if (paths.empty()) return nullptr;
  // A list even for one path: "/a" goes out as ["/a"] here and as "/a" below.
  if (options.multiple) return paths;
  return paths.front();
}

}  // namespace velloran::framework
