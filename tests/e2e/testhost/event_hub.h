// Fans every event out to the open event streams; each stream has its own queue.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velloran::testhost {

class EventHub {
 public:
  struct Stream {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> frames;
    bool closed = false;
  };

  std::shared_ptr<Stream> subscribe() {
    auto s = std::make_shared<Stream>();
    std::lock_guard lock(mutex);
    streams.push_back(s);
    return s;
  }

  void unsubscribe(const std::shared_ptr<Stream>& s) {
    std::lock_guard lock(mutex);
    std::erase(streams, s);
  }

  // One server-sent event: "event: name", "data: json", blank line.
  void publish(const std::string& name, const std::string& json) {
    const std::string frame = "event: " + name + "\ndata: " + json + "\n\n";
    std::lock_guard lock(mutex);
    for (auto& s : streams) {
      std::lock_guard slock(s->mutex);
      s->frames.push_back(frame);
      s->changed.notify_all();
    }
  }

  void close_all() {
    std::lock_guard lock(mutex);
    for (auto& s : streams) {
      std::lock_guard slock(s->mutex);
      s->closed = true;
      s->changed.notify_all();
    }
  }

 private:
  std::mutex mutex;
  std::vector<std::shared_ptr<Stream>> streams;
};

}  // namespace velloran::testhost
