#include "media/media.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "categories/categories.h"
#include "http/proxy.h"
#include "media/stale_engines.h"
#include "settings/settings.h"
#include "strings/ascii_case.h"

namespace velloran::media {
namespace {

// A regular file that is not a symbolic link.
bool plain_file(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool executable_file(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// True when `folder` is one of `roots` or lies below one (compared by components).
bool inside_any(const std::filesystem::path& folder, const std::vector<std::filesystem::path>& roots) {
  const auto f = folder.lexically_normal();
  for (const auto& root : roots) {
    const auto r = root.lexically_normal();
    auto fi = f.begin();
    bool inside = true;
    for (auto ri = r.begin(); ri != r.end(); ++ri, ++fi) {
      if (ri->empty()) continue;  // a trailing "/"
      if (fi == f.end() || *fi != *ri) {
        inside = false;
        break;
      }
    }
    if (inside) return true;
  }
  return false;
}

}  // namespace

ToolSearch ToolSearch::for_program(const std::filesystem::path& bin_dir) {
  ToolSearch s;
  s.bin_dir = bin_dir;
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && self.has_parent_path()) s.program_dir = self.parent_path();
  if (const char* path = std::getenv("PATH")) s.path_env = path;
  return s;
}

std::optional<FoundTool> find_tool(std::string_view name, const ToolSearch& search) {
  const std::string file(name);
  if (!search.bin_dir.empty() && plain_file(search.bin_dir / file)) return FoundTool{search.bin_dir / file, false};
  if (search.program_dir && plain_file(*search.program_dir / file))
    return FoundTool{*search.program_dir / file, inside_any(*search.program_dir, search.system_roots)};
  // PATH: Debian's packages often install their tools as links, which are fine here.
  std::string_view rest = search.path_env;
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const auto dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    if (dir.empty() || !dir.starts_with('/')) continue;  // never the working folder
    const auto candidate = std::filesystem::path(dir) / file;
    if (executable_file(candidate)) return FoundTool{candidate, true};
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> find_tool_binary(std::string_view name, const std::filesystem::path& bin_dir) {
  if (auto found = find_tool(name, ToolSearch::for_program(bin_dir))) return std::move(found->path);
  return std::nullopt;
}

EngineNetwork EngineNetwork::from_settings(const Settings& s) {
  EngineNetwork n;
  const std::string text = system_proxy(ProxySettings{s.proxyMode, s.proxy, s.proxyUser, s.proxyPass});
  if (const auto url = parse_proxy_url(text)) n.proxy = url->to_string();
  if (n.proxy.empty()) return n;
  const auto bypass = normalize_bypass_list(s.proxyBypass);
  if (bypass.everything) {
    n.proxy.clear();
    return n;
  }
  // The engine's Python reads an IPv6 entry with its brackets, the ffmpeg it hands streams to
  // without them: both forms go in.
  for (const auto& host : bypass.hosts) {
    if (!n.no_proxy.empty()) n.no_proxy += ",";
    n.no_proxy += host;
    if (host.find(':') != std::string::npos && host.find('/') == std::string::npos) n.no_proxy += ",[" + host + "]";
  }
  return n;
}

std::string EngineNetwork::proxy_name() const {
  const auto url = parse_proxy_url(proxy);
  if (!url) return {};
  return url->host + ":" + std::to_string(url->port);
}

platform::ChildCommand engine_command(const std::filesystem::path& executable, const EngineNetwork& network,
                                      const std::filesystem::path& working_dir) {
  platform::ChildCommand c;
  c.program = executable.string();
  c.extra_env = {{"PYTHONUTF8", "1"}, {"PYTHONIOENCODING", "utf-8"}};
  // Only the proxy of the settings applies: the user's shell variables are removed, and the
  // chosen proxy (with its password) is handed over here, where no other user can read it.
  c.unset_env = {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                 "no_proxy",   "NO_PROXY"};
  if (!network.proxy.empty()) {
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"})
      c.extra_env.emplace_back(name, network.proxy);
    if (!network.no_proxy.empty())
      for (const char* name : {"no_proxy", "NO_PROXY"}) c.extra_env.emplace_back(name, network.no_proxy);
  }
  if (!working_dir.empty()) {
    c.working_dir = working_dir.string();
    // What a later start finds still running in this folder is known as ours by this mark alone.
    c.mark = engine_mark(working_dir);
  }
  // An engine (and the ffmpeg it runs) never outlives the program: a restart would start a
  // second one on the same work folder while the first still writes there.
  c.ends_with_parent = true;
  return c;
}

PrivateFolder::PrivateFolder(const std::filesystem::path& parent) {
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  std::string templ = (parent / "engine-XXXXXX").string();
  if (::mkdtemp(templ.data()) != nullptr) path_ = templ;  // mkdtemp makes it 0700
}

PrivateFolder::~PrivateFolder() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void remove_stale_engine_files(const std::filesystem::path& temp_dir) {
  remove_stale_cookie_files(temp_dir);
  // Private working folders are "engine-" and six characters of mkdtemp's.
  std::error_code ec;
  for (std::filesystem::directory_iterator it(temp_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    std::error_code e;
    if (name.size() == 13 && name.starts_with("engine-") && it->is_directory(e) && !it->is_symlink(e))
      std::filesystem::remove_all(it->path(), e);
  }
}

std::string output_stem(std::string_view name) {
  if (name.empty()) return "video";
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(name);
  return std::string(name.substr(0, dot));
}

std::string placed_extension(const std::filesystem::path& engine_file, std::string_view record_file_name) {
  // The engine names its file after what the page said: a "<video src>" of "clip.desktop", a
  // type attribute, a structured-data field, or "unknown_video" for an address without an
  // extension. Only a video or sound type of our own table is taken from there.
  const auto media_extension = [](std::string_view name) -> std::string {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    const auto extension = ascii_lower(name.substr(dot + 1));
    const auto category = category_of_extension(extension);
    if (category != Category::Video && category != Category::Music) return {};
    return "." + extension;
  };
  if (auto engine = media_extension(engine_file.filename().string()); !engine.empty()) return engine;
  return media_extension(record_file_name);
}

}  // namespace velloran::media
