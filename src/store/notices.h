// What the user is told about the data files while the program runs: a list or settings file
// found damaged at start-up, a save that did not reach the disk. The page shows each notice
// once; the desktop side hands new ones to it as they come.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace velloran {

struct StoreNotice {
  std::uint64_t serial = 0;  // one per posting, from 1 on: a notice told again is a new one
  std::string title;
  std::string text;
};

class NoticeBoard {
 public:
  using Listener = std::function<void(const StoreNotice&)>;

  // Keeps the notice (the oldest go once there are many) and hands it to the listener.
  void post(std::string title, std::string text);
  [[nodiscard]] std::vector<StoreNotice> all() const;
  // Called, outside the board's lock, with every notice posted from now on.
  void set_listener(Listener listener);

 private:
  static constexpr std::size_t kKept = 20;
  mutable std::mutex mutex_;
  std::vector<StoreNotice> notices_;
  std::uint64_t next_serial_ = 1;
  Listener listener_;
};

}  // namespace velloran
