// Saves of the download list numbered in the order they begin, and changes of records held back
// from the list until a save has written them: what the user is shown of a download's end (it
// completed, it failed) is on disk before the list shows it or anyone announces it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "store/download.h"

namespace velloran {

// A reading of begun() taken after a change is made: every save numbered above it holds the
// change, since a save takes its number before it reads the list.
class ListSaves {
 public:
  [[nodiscard]] std::uint64_t begun() const;
  // The save's own number; called by the save before it reads anything.
  std::uint64_t begin();
  // The commit numbered `number` has written what it holds (a failed one never ends).
  void end(std::uint64_t number);
  [[nodiscard]] bool written_after(std::uint64_t after) const;

 private:
  mutable std::mutex mutex_;
  std::uint64_t begun_ = 0;
  std::uint64_t ended_ = 0;
};

// One change of one record, held back from the list. It is applied to the copy a save writes
// and, once a save has written it, to the list itself, exactly once there; it returns false when
// it changes nothing (the record moved on meanwhile, as a pause would move it).
struct HeldChange {
  std::uint64_t serial = 0;
  std::string id;
  std::function<bool(Download&)> apply;
};

// What hold() gives back: the change's serial, and the reading of ListSaves::begun() that a
// save must be numbered above to hold it.
struct HeldTicket {
  std::uint64_t serial = 0;
  std::uint64_t after = 0;
};

// The held changes of a Store. Lock order: the list's lock, then this one's; hold() takes it
// alone.
class HeldChanges {
 public:
  [[nodiscard]] HeldTicket hold(std::string id, std::function<bool(Download&)> apply, const ListSaves& saves);
  // Takes the change out, to be made in the list under the list's write lock; an empty change
  // when it was taken already.
  [[nodiscard]] HeldChange take(std::uint64_t serial);
  // The changes held now, by record id in the order they were held; under the list's lock.
  [[nodiscard]] std::unordered_map<std::string, std::vector<HeldChange>> by_record() const;
  // `record` with the changes held for it made, in the order they were held.
  [[nodiscard]] Download made_in(const Download& record) const;

 private:
  mutable std::mutex mutex_;
  std::uint64_t next_serial_ = 1;
  std::vector<HeldChange> held_;
};

// The ends of jobs as the user is told them: each a held change, made in the list and told in
// the order they were held, once a commit holds it. Whichever waiter comes back first makes every
// end held before its own (a later hold never reads a lower commit number, so the commit that
// holds its own holds theirs); what each became waits here for its own waiter. Used under the
// caller's announcing lock, which keeps the order of what is told.
class HeldEnds {
 public:
  struct Made {
    std::optional<Download> record;  // none when it is gone, or the change changed nothing
    std::string then_tell;
  };
  void add(const HeldTicket& ticket, std::string then_tell);
  // The ends to tell now, in order, once a commit above `serial`'s reading has ended; `own` is
  // what the end `serial` became. Its change is made in the list by `make`.
  [[nodiscard]] std::vector<Made> settle(std::uint64_t serial, std::optional<Download>& own,
                                         const std::function<std::optional<Download>(const HeldTicket&)>& make);
  // No end waits to be made or fetched by its waiter.
  [[nodiscard]] bool empty() const { return held_.empty() && settled_.empty(); }

 private:
  struct Held {
    HeldTicket ticket;
    std::string then_tell;
  };
  std::map<std::uint64_t, Held> held_;
  std::unordered_map<std::uint64_t, std::optional<Download>> settled_;
};

}  // namespace velloran
