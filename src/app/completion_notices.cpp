/*
 * Gathers completions into a batch and words the notice that ends it. Each add moves the batch's
 * deadline, due works that deadline out from the first and last completion, and take builds the
 * notice and empties the batch once the deadline is reached. An empty list is the only sign that
 * no batch is under way.
 */
#include "app/completion_notices.h"

#include <algorithm>
#include <string>

namespace velloran::app {

namespace {

std::string named(const std::vector<std::string>& titles) {
  if (titles.empty()) return "Download";
  if (titles.size() == 1) return titles.front();
  if (titles.size() == 2) return titles[0] + " and " + titles[1];
  // Five titles A to E give "A, B and 3 more".
  return titles[0] + ", " + titles[1] + " and " + std::to_string(titles.size() - 2) + " more";
}

}  // namespace

CompletionNotice notice_for(const std::vector<Finished>& finished) {
  // The failed ones first: they are the ones to look at.
  std::vector<std::string> titles;
  std::size_t failed = 0;
  for (const auto& f : finished)
    if (f.checksum_failed) {
      titles.push_back(f.title);
      ++failed;
    }
  for (const auto& f : finished)
    if (!f.checksum_failed) titles.push_back(f.title);
  const auto count = std::to_string(finished.size());
  // An empty list also lands here and reads "Download complete" with the body "Download".
  if (failed == 0) return {finished.size() <= 1 ? std::string("Download complete") : count + " downloads complete", named(titles)};
  if (finished.size() == 1) return {"Checksum does not match", named(titles)};
  return {count + " downloads finished, " + (failed == 1 ? std::string("1 checksum does not match")
                                                         : std::to_string(failed) + " checksums do not match"),
          named(titles)};
}

CompletionNotice notice_for(const std::vector<std::string>& titles) {
  std::vector<Finished> finished;
  finished.reserve(titles.size());
  for (const auto& t : titles) finished.push_back({t, false});
  return notice_for(finished);
}

bool CompletionBatch::add(std::string title, Clock::time_point now, bool checksum_failed) {
  const bool opens = finished_.empty();
  // Set by the opening completion only, since the longest wait is counted from it; later ones move
  // just last_.
  if (opens) first_ = now;
  last_ = now;
  finished_.push_back({std::move(title), checksum_failed});
  return opens;
}

std::optional<CompletionBatch::Clock::time_point> CompletionBatch::due() const {
  if (finished_.empty()) return std::nullopt;
  // With the default timing, completions at 0 and 1000 ms end the batch at 2500 ms; one every
  // second would push the quiet end on forever, so the batch ends at 6000 ms.
  return std::min(last_ + timing_.quiet, first_ + timing_.longest);
}

std::optional<CompletionNotice> CompletionBatch::take(Clock::time_point now) {
  const auto at = due();
  if (!at || now < *at) return std::nullopt;
  CompletionNotice notice = notice_for(finished_);
  finished_.clear();
  return notice;
}

}  // namespace velloran::app
