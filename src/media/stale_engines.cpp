/*
 * Ties an engine's processes to its work folder by a mark built from the path, and ends those that
 * still carry it.
 */
#include "media/stale_engines.h"

#include <chrono>

#include "media/media_log.h"
#include "platform/child_process.h"

namespace velloran::media {

std::string engine_mark(const std::filesystem::path& work_folder) {
  // Normalised as text only: "/a/./b" and "/a/b" give one mark, "/a/b/" keeps its slash and gives
  // another.
  return "engine " + work_folder.lexically_normal().string();
}

std::size_t end_stale_engines(const std::filesystem::path& work_folder) {
  if (work_folder.empty()) return 0;
  const auto ended = platform::end_marked_processes(engine_mark(work_folder), std::chrono::seconds(2));
  if (ended > 0)
    media_log::logger()->warn("ended {} process(es) of an engine left running in {}", ended, work_folder.string());
  return ended;
}

}  // namespace velloran::media
