// A keyring of the tests' own: every request for the password key waits until the test lets the
// keyring answer, as a real one waits until its user has dealt with its prompt.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/secret_store.h"

namespace velloran::testing {

class FakeKeyring final : public platform::KeyringAccess {
 public:
  // `holds` is the key the keyring already keeps, if any.
  explicit FakeKeyring(std::optional<platform::PasswordKey> holds = std::nullopt) : key_(holds) {}

  bool reachable() override { return true; }

  platform::KeyringAnswer fetch(bool create) override {
    std::unique_lock lock(mutex_);
    asked_.push_back(create);
    changed_.notify_all();
    changed_.wait(lock, [&] { return answering_; });
    platform::KeyringAnswer answer;
    if (refusing_) {
      answer.error = "the prompt was dismissed";
    } else if (!key_ && !create) {
      answer.absent = true;
    } else {
      // Each keyring makes a key of its own.
      static std::atomic<std::uint8_t> made{0};
      if (!key_) key_ = platform::PasswordKey{++made, 7, 1};
      answer.key = key_;
    }
    return answer;
  }

  // From now on every request is answered at once: with the key, or refused.
  void answer(bool refuse = false) {
    std::lock_guard lock(mutex_);
    answering_ = true;
    refusing_ = refuse;
    changed_.notify_all();
  }

  // What each request asked: true where it asked for a key to be made when there is none.
  [[nodiscard]] std::vector<bool> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

  // Waits until `count` requests have come; false after ten seconds.
  bool wait_asked(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return asked_.size() >= count; });
  }

  [[nodiscard]] std::optional<platform::PasswordKey> key() {
    std::lock_guard lock(mutex_);
    return key_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool answering_ = false;
  bool refusing_ = false;
  std::optional<platform::PasswordKey> key_;
  std::vector<bool> asked_;
};

}  // namespace velloran::testing
