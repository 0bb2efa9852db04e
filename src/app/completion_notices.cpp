#include "app/completion_notices.h"

#include <algorithm>

namespace velloran::app {

CompletionNotice notice_for(const std::vector<std::string>& titles) {
  if (titles.size() <= 1) return {"Download complete", titles.empty() ? std::string("Download") : titles.front()};
  const auto count = std::to_string(titles.size());
  if (titles.size() == 2) return {count + " downloads complete", titles[0] + " and " + titles[1]};
  return {count + " downloads complete",
          titles[0] + ", " + titles[1] + " and " + std::to_string(titles.size() - 2) + " more"};
}

bool CompletionBatch::add(std::string title, Clock::time_point now) {
  const bool opens = titles_.empty();
  if (opens) first_ = now;
  last_ = now;
  titles_.push_back(std::move(title));
  return opens;
}

std::optional<CompletionBatch::Clock::time_point> CompletionBatch::due() const {
  if (titles_.empty()) return std::nullopt;
  return std::min(last_ + timing_.quiet, first_ + timing_.longest);
}

std::optional<CompletionNotice> CompletionBatch::take(Clock::time_point now) {
  const auto at = due();
  if (!at || now < *at) return std::nullopt;
  CompletionNotice notice = notice_for(titles_);
  titles_.clear();
  return notice;
}

}  // namespace velloran::app
