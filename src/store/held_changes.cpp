#include "store/held_changes.h"

#include <algorithm>

namespace velloran {

std::uint64_t ListSaves::begun() const {
  std::lock_guard lock(mutex_);
  return begun_;
}

std::uint64_t ListSaves::begin() {
  std::lock_guard lock(mutex_);
  return ++begun_;
}

void ListSaves::end(std::uint64_t number) {
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lock(mutex_);
    ended_ = std::max(ended_, number);
    // A waiter past `after` is due once a save numbered `after + 1` or higher has ended.
    const auto last = waiting_.lower_bound(ended_);
    for (auto it = waiting_.begin(); it != last; ++it) due.push_back(std::move(it->second));
    waiting_.erase(waiting_.begin(), last);
  }
  ended_changed_.notify_all();
  for (auto& done : due) done();
}

void ListSaves::when_written_after(std::uint64_t after, std::function<void()> done) {
  {
    std::lock_guard lock(mutex_);
    if (ended_ <= after) {
      waiting_.emplace(after, std::move(done));
      return;
    }
  }
  done();
}

void ListSaves::wait_written_after(std::uint64_t after) {
  std::unique_lock lock(mutex_);
  ended_changed_.wait(lock, [&] { return ended_ > after; });
}

bool ListSaves::written_after(std::uint64_t after) const {
  std::lock_guard lock(mutex_);
  return ended_ > after;
}

HeldTicket HeldChanges::hold(std::string id, std::function<bool(Download&)> apply, const ListSaves& saves) {
  std::lock_guard lock(mutex_);
  const auto serial = next_serial_++;
  held_.push_back({serial, std::move(id), std::move(apply)});
  // Read while the change is held: a save that read the held changes before this one was put
  // here took its number before this reading.
  return {serial, saves.begun()};
}

HeldChange HeldChanges::take(std::uint64_t serial) {
  std::lock_guard lock(mutex_);
  const auto it = std::find_if(held_.begin(), held_.end(), [&](const HeldChange& c) { return c.serial == serial; });
  if (it == held_.end()) return {};
  HeldChange out = std::move(*it);
  held_.erase(it);
  return out;
}

std::unordered_map<std::string, std::vector<HeldChange>> HeldChanges::by_record() const {
  std::lock_guard lock(mutex_);
  std::unordered_map<std::string, std::vector<HeldChange>> out;
  for (const auto& c : held_) out[c.id].push_back(c);
  return out;
}

}  // namespace velloran
