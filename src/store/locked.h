// A value behind a reader-writer lock, reached only through guards that hold the lock.
#pragma once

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
    Guard(V& value, Lock lock) : lock_(std::move(lock)), value_(&value) {}
    V& operator*() const { return *value_; }
    V* operator->() const { return value_; }

   private:
    Lock lock_;
    V* value_;
  };
  using ReadGuard = Guard<const T, std::shared_lock<std::shared_mutex>>;
  using WriteGuard = Guard<T, std::unique_lock<std::shared_mutex>>;

  explicit Locked(T value) : value_(std::move(value)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  // Shared access for reading and copying out.
  [[nodiscard]] ReadGuard read() const { return ReadGuard(value_, std::shared_lock(mutex_)); }
  // Exclusive access for changes.
  [[nodiscard]] WriteGuard write() { return WriteGuard(value_, std::unique_lock(mutex_)); }

 private:
  mutable std::shared_mutex mutex_;
  T value_;
};

}  // namespace velloran
