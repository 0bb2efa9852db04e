// The page's messages to the program over the web view's "velloran" handler, and the script that
// delivers an event to a page.
//
//   {kind: "invoke", command, args}            -> the command's result, or a rejection
//   {kind: "window", op}                       op: minimize, toggle_maximize, close, start_dragging,
//                                                  overlay_open, overlay_closed
//   {kind: "open_dialog", options}             -> a path, a list of paths, or null
//   {kind: "save_dialog", options}             -> a path or null
//
// Events reach the page as a call of window.__velloranEmit(name, payload).
//
// A command whose answer can run to megabytes and that changes nothing (the list of downloads)
// can also be fetched as "velloran://app/call/<command>": the answer then crosses to the web
// process as bytes, where a reply to a message is made a script string here, serialised and
// rebuilt there.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velloran::framework {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without dots: "torrent"
  bool operator==(const FileFilter&) const = default;
};

struct FileDialogOptions {
  enum class Kind { open, save, folder };
  Kind kind = Kind::open;
  bool multiple = false;
  std::string title;
  std::string default_path;
  std::vector<FileFilter> filters;
  bool operator==(const FileDialogOptions&) const = default;
};

// overlay_open, overlay_closed: a dialog or a menu of the page now covers it, or no longer does.
enum class WindowOp { minimize, toggle_maximize, close, start_dragging, overlay_open, overlay_closed };

struct PageMessage {
  enum class Kind { invoke, window_op, file_dialog, invalid };
  Kind kind = Kind::invalid;
  std::string command;        // invoke
  nlohmann::json args;        // invoke: always an object
  WindowOp op{};              // window_op
  FileDialogOptions dialog;   // file_dialog
  std::string error;          // invalid: why
};

[[nodiscard]] PageMessage parse_page_message(const nlohmann::json& message);

// The command a "velloran://app/call/<command>" address names, when it is one that may be
// fetched; nothing for any other address (a query, a fragment or another command included).
[[nodiscard]] std::optional<std::string> fetched_command(std::string_view uri);

// JavaScript that hands one event to the page; names and payloads are written as JSON literals,
// so nothing in them can end the call early. Text that is not UTF-8 is replaced, not dropped.
[[nodiscard]] std::string emit_script(std::string_view name, const nlohmann::json& payload);

// The page's view of a dialog's answer: null when cancelled, a path, or a list for "multiple".
[[nodiscard]] nlohmann::json dialog_answer(const FileDialogOptions& options, const std::vector<std::string>& paths);

}  // namespace velloran::framework
