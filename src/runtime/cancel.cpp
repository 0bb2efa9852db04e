/*
 * cancel and add_waiter take the same lock, so a waiter is either in the map when cancel collects
 * it or runs at once inside add_waiter.
 */
#include "runtime/cancel.h"

namespace velloran {

void CancelSignal::cancel() {
  std::lock_guard lock(mutex);
  if (cancelled.exchange(true, std::memory_order_acq_rel)) return;
  // Moved out first: a waiter that removes itself then erases from the emptied map, not from the
  // list being walked.
  auto list = std::move(waiters);
  waiters.clear();
  for (auto& [id, waiter] : list) waiter();
}

std::uint64_t CancelSignal::add_waiter(Waiter waiter) {
  std::lock_guard lock(mutex);
  if (is_cancelled()) {
    waiter();
    return 0;
  }
  const auto id = next_id++;
  waiters.emplace(id, std::move(waiter));
  return id;
}

void CancelSignal::remove_waiter(std::uint64_t id) {
  if (id == 0) return;
  std::lock_guard lock(mutex);
  waiters.erase(id);
}

CancelRegistration::CancelRegistration(std::shared_ptr<CancelSignal> s, CancelSignal::Waiter waiter)
    : signal(std::move(s)) {
  if (signal) id = signal->add_waiter(std::move(waiter));
}

void CancelRegistration::reset() {
  if (signal) signal->remove_waiter(id);
  signal.reset();
  id = 0;
}

}  // namespace velloran
