/*
 * Changes the map of staged requests and the list of their order together under pending_mutex, so
 * that each id in one has its entry in the other. Functions that announce copy the front id and
 * the waiting count into a Showing while they hold the lock, then call the sink after releasing
 * it. The sink may therefore call back into these functions without blocking on the mutex.
 */
#include "bridge/staging.h"

#include <algorithm>

#include <openssl/rand.h>

namespace velloran::bridge {
namespace {

struct Showing {
  std::string id;
  std::size_t waiting = 0;
};

// Under pending_mutex: the first request and how many follow it.
std::optional<Showing> showing_locked(const Manager& m) {
  // The empty case must leave first: front() needs an element, and size() - 1 would wrap around to
  // a huge count.
  if (m.pending_order.empty()) return std::nullopt;
  return Showing{m.pending_order.front(), m.pending_order.size() - 1};
}

void announce(const std::optional<Showing>& s, const EventSink& sink) {
  if (s && sink) sink("confirm:add", nlohmann::json{{"id", s->id}, {"waiting", s->waiting}});
}

}  // namespace

std::optional<std::string> new_staged_id() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return std::nullopt;
  // Sets the UUID version and variant bits and keeps the other random ones: 0xAB here becomes
  // 0x4B, and 0xFF in b[8] becomes 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char c : b) {
    id.push_back(hex[c >> 4]);
    id.push_back(hex[c & 0x0F]);
  }
  return id;
}

std::optional<std::string> stage_browser_add(Manager& manager, AddRequest request, const EventSink& sink) {
  auto id = new_staged_id();
  if (!id) return std::nullopt;
  std::optional<Showing> show;
  {
    std::lock_guard lock(manager.pending_mutex);
    if (manager.pending.size() > 64) {
      manager.pending.clear();
      manager.pending_order.clear();
    }
    manager.pending.emplace(*id, std::move(request));
    manager.pending_order.push_back(*id);
    show = showing_locked(manager);
  }
  announce(show, sink);
  return id;
}

std::optional<AddRequest> take_staged(Manager& manager, const std::string& id) {
  std::lock_guard lock(manager.pending_mutex);
  const auto it = manager.pending.find(id);
  if (it == manager.pending.end()) return std::nullopt;
  // Moved out before the erase, which destroys the map's element and invalidates the iterator.
  std::optional<AddRequest> taken = std::move(it->second);
  manager.pending.erase(it);
  auto& order = manager.pending_order;
  order.erase(std::remove(order.begin(), order.end(), id), order.end());
  return taken;
}

void announce_staged(Manager& manager, const EventSink& sink) {
  std::optional<Showing> show;
  {
    std::lock_guard lock(manager.pending_mutex);
    show = showing_locked(manager);
  }
  announce(show, sink);
}

std::optional<AddRequest> peek_staged(Manager& manager, const std::string& id) {
  std::lock_guard lock(manager.pending_mutex);
  const auto it = manager.pending.find(id);
  if (it == manager.pending.end()) return std::nullopt;
  return it->second;
}

void confirm_popup_closed(Manager& manager, const EventSink& sink) {
  std::optional<std::string> front;
  {
    std::lock_guard lock(manager.pending_mutex);
    if (!manager.pending_order.empty()) front = manager.pending_order.front();
  }
  // The lock was released after reading the front, so another thread may have taken that request
  // meanwhile. take_staged then finds nothing and no second announcement is made.
  if (front && take_staged(manager, *front)) announce_staged(manager, sink);
}

void confirm_popup_hidden(Manager& manager, const EventSink& sink) { announce_staged(manager, sink); }

}  // namespace velloran::bridge
