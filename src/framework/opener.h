// Opening files, folders and links with the desktop's default programs, and showing a file in the
// file manager.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace velloran::framework {

// A path or a URI, handed to the default handler. The desktop's error sentence when none could
// be started ("No application is registered as handling this file").
std::optional<std::string> open_with_default(const std::string& path_or_uri);

// Whether the desktop has a program that installs packages of `content_type` (a MIME type): one
// whose desktop entry names the PackageManager category, or a known package installer. The
// type's explicit default (mimeapps.list) is asked first, then the programs that list the type;
// a program that merely opens the type (an archive viewer) never counts, even as the default.
bool has_package_installer(const std::string& content_type);

// Starts that program with the package at `path`; the error sentence when there is none or it
// could not be started.
std::optional<std::string> open_with_package_installer(const std::string& content_type, const std::string& path);

// Shows `path` selected in the file manager (org.freedesktop.FileManager1), or opens the folder
// that holds it when no file manager answers. Asynchronous; main thread. `done` is called once,
// on the main thread, with the error sentence when neither could show it.
void reveal_in_folder(const std::string& path, std::function<void(std::optional<std::string>)> done = {});

// Shows the desktop's application chooser for the file's content type; the program the user
// picks opens the file, and cancelling opens nothing. Returns at once; main thread.
void show_open_with_dialog(const std::string& path);

}  // namespace velloran::framework
