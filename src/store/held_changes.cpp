/*
 * Lets a change of a record wait until a save has written it. hold() stores the change and returns
 * it with the number of the latest save begun; written_after() tells when a save with a higher
 * number has ended, and take() then hands the change over to be made in the list. HeldEnds keeps
 * the results in the order they were held.
 */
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
  std::lock_guard lock(mutex_);
  // Saves may end out of order: 5 and then 4 leaves 5, so what save 5 wrote still counts as
  // written.
  ended_ = std::max(ended_, number);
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
  // Serials start at 1, so the serial 0 of an empty change cannot be mistaken for a held one.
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

Download HeldChanges::made_in(const Download& record) const {
  std::lock_guard lock(mutex_);
  Download out = record;
  for (const auto& c : held_)
    if (c.id == record.id) (void)c.apply(out);
  return out;
}

void HeldEnds::add(const HeldTicket& ticket, std::string then_tell) {
  held_.emplace(ticket.serial, Held{ticket, std::move(then_tell)});
}

std::vector<HeldEnds::Made> HeldEnds::settle(std::uint64_t serial, std::optional<Download>& own,
                                             const std::function<std::optional<Download>(const HeldTicket&)>& make) {
  std::vector<Made> out;
  // A call for a higher serial has already made this end and returned it to be told, so only its
  // result is fetched and the empty list keeps it from being told twice.
  if (const auto it = settled_.find(serial); it != settled_.end()) {
    own = std::move(it->second);
    settled_.erase(it);
    return out;
  }
  // With 1, 2 and 3 held, settle(2) makes 1 and 2 in that order; the result of 1 waits in settled_
  // for its own call, and 3 stays held.
  while (!held_.empty() && held_.begin()->first <= serial) {
    auto node = held_.extract(held_.begin());
    auto changed = make(node.mapped().ticket);
    if (changed) out.push_back({changed, std::move(node.mapped().then_tell)});
    if (node.key() == serial) own = std::move(changed);
    else settled_.emplace(node.key(), std::move(changed));
  }
  return out;
}

}  // namespace velloran
