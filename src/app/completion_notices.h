// Completions that come close together make one desktop notification: a batch of thirty
// finishing within moments of each other is "30 downloads complete", not thirty notifications.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace velloran::app {

struct CompletionNotice {
  std::string title;
  std::string body;
  bool operator==(const CompletionNotice&) const = default;
};

// One completion of a batch: its title, and whether the file failed the checksum the user gave
// (the download ended, but not with the file that was asked for).
struct Finished {
  std::string title;
  bool checksum_failed = false;
};

// The notice for the completions of one batch, in the order they came: one names its download;
// several are counted, the first two named. A failed checksum is never told as a completion:
// alone it is the notice's title, among others they are counted in the title and named first.
[[nodiscard]] CompletionNotice notice_for(const std::vector<Finished>& finished);
[[nodiscard]] CompletionNotice notice_for(const std::vector<std::string>& titles);

// How long a batch stays open: it ends once no completion came for `quiet`, and at the latest
// `longest` after its first, so that a steady stream still gets a notice now and then.
struct NoticeTiming {
  std::chrono::milliseconds quiet{1500};
  std::chrono::milliseconds longest{6000};
};

// The batch under way. Not thread-safe: its owner locks.
class CompletionBatch {
 public:
  using Clock = std::chrono::steady_clock;

  explicit CompletionBatch(NoticeTiming timing = {}) : timing_(timing) {}

  // A completion at `now`; true when it opened a new batch.
  bool add(std::string title, Clock::time_point now, bool checksum_failed = false);
  // When the batch under way ends, if there is one.
  [[nodiscard]] std::optional<Clock::time_point> due() const;
  // The batch's notice once it has ended by `now` (a new batch may then open), else nothing.
  [[nodiscard]] std::optional<CompletionNotice> take(Clock::time_point now);

 private:
  NoticeTiming timing_;
  std::vector<Finished> finished_;
  Clock::time_point first_{}, last_{};
};

}  // namespace velloran::app
