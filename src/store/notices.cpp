/*
 * Posting stores the notice under the lock and calls a copy of the listener after releasing it, so
 * a listener may call back into the board without deadlock.
 */
#include "store/notices.h"

namespace velloran {

void NoticeBoard::post(std::string title, std::string text) {
  StoreNotice notice;
  Listener listener;
  {
    std::lock_guard lock(mutex_);
    notice = StoreNotice{next_serial_++, std::move(title), std::move(text)};
    notices_.push_back(notice);
    // One notice is added per call, so dropping one is enough to hold the board at kKept.
    if (notices_.size() > kKept) notices_.erase(notices_.begin());
    listener = listener_;
  }
  if (listener) listener(notice);
}

std::vector<StoreNotice> NoticeBoard::all() const {
  std::lock_guard lock(mutex_);
  return notices_;
}

void NoticeBoard::set_listener(Listener listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

}  // namespace velloran
