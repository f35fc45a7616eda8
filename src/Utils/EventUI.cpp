#include "Utils/EventUI.h"

#include <memory>
#include <mutex>
#include <vector>

namespace {

struct NotifyCenter {
  DeliveryScheduler scheduler;
  bool scheduled = false;
  std::vector<EventUI> events;
  std::vector<std::function<void()>> callbacks;
};

// One lock guards the center pointer and its lists, so a post can never meet a center that
// is being deleted.
std::mutex g_lock;
std::unique_ptr<NotifyCenter> g_notifyCenter;
// The sink is touched on the UI thread only (subscribe, unsubscribe, deliver).
EventSink g_sink;

template <typename Append>
void Post(Append&& append) {
  std::lock_guard guard(g_lock);
  if (!g_notifyCenter) return;
  append(*g_notifyCenter);
  if (!g_notifyCenter->scheduled) {
    g_notifyCenter->scheduled = true;
    if (g_notifyCenter->scheduler) g_notifyCenter->scheduler(kNotifyIntervalMs);
  }
}

}  // namespace

void PostEventUI(EventUIType type, int32_t value, const std::wstring& text1) {
  PostEventUI2(type, value, text1, std::wstring());
}

void PostEventUI2(EventUIType type, int32_t value, const std::wstring& text1, const std::wstring& text2) {
  EventUI ev{static_cast<int32_t>(type), value, text1, text2};
  Post([&](NotifyCenter& c) { c.events.push_back(std::move(ev)); });
}

void RunOnUI(std::function<void()> callback) {
  if (!callback) return;
  Post([&](NotifyCenter& c) { c.callbacks.push_back(std::move(callback)); });
}

void CreateNotifyCenter(DeliveryScheduler scheduler) {
  auto center = std::make_unique<NotifyCenter>();
  center->scheduler = std::move(scheduler);
  std::lock_guard guard(g_lock);
  g_notifyCenter = std::move(center);
}

void DeleteNotifyCenter() {
  std::unique_ptr<NotifyCenter> old;
  {
    std::lock_guard guard(g_lock);
    old.swap(g_notifyCenter);
  }
  // Undelivered closures are destroyed outside the lock: their captures may post again.
}

bool NotifyCenterExists() {
  std::lock_guard guard(g_lock);
  return g_notifyCenter != nullptr;
}

void SubscribeEventUI(EventSink sink) { g_sink = std::move(sink); }
void UnsubscribeEventUI() { g_sink = nullptr; }

void NotifyCenterDeliver() {
  std::vector<EventUI> events;
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard guard(g_lock);
    if (!g_notifyCenter) return;
    events.swap(g_notifyCenter->events);
    callbacks.swap(g_notifyCenter->callbacks);
    g_notifyCenter->scheduled = false;
  }
  for (const EventUI& ev : events)
    if (g_sink) g_sink(ev);
  for (auto& cb : callbacks) {
    cb();
    cb = nullptr;
  }
}
