// A value behind a reader-writer lock, reached only through guards that hold the lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace velloran {

template <class T>
class Locked {
 public:
  template <class V, class Lock>
  class Guard {
   public:
    Guard(V& value, Lock lock, std::uint64_t writes) : lock_(std::move(lock)), value_(&value), writes_(writes) {}
    V& operator*() const { return *value_; }
    V* operator->() const { return value_; }
    // How many write guards were handed out up to and including this one (if it is one). Two
    // equal readings, or a reading one above the last one taken under a write guard, mean
    // nobody else had write access in between: what was derived from the value still holds.
    [[nodiscard]] std::uint64_t writes() const { return writes_; }

   private:
    Lock lock_;
    V* value_;
    std::uint64_t writes_;
  };
  using ReadGuard = Guard<const T, std::shared_lock<std::shared_mutex>>;
  using WriteGuard = Guard<T, std::unique_lock<std::shared_mutex>>;

  explicit Locked(T value) : value_(std::move(value)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  // Shared access for reading and copying out.
  [[nodiscard]] ReadGuard read() const {
    std::shared_lock lock(mutex_);
    const auto writes = writes_;
    return ReadGuard(value_, std::move(lock), writes);
  }
  // Exclusive access for changes.
  [[nodiscard]] WriteGuard write() {
    std::unique_lock lock(mutex_);
    const auto writes = ++writes_;
    return WriteGuard(value_, std::move(lock), writes);
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_;
  std::uint64_t writes_ = 0;  // guarded by mutex_
};

}  // namespace velloran
