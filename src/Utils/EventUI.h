// The hand-off from any thread to the UI thread: posted events and queued callbacks.
//
// Posts go into the notify center's lists from any thread. The UI thread drives delivery:
// the center asks it (through the scheduler given at creation) to run DeliverPass about 20 ms
// after the first post of a pass. A pass delivers every event taken, in posting order, then
// every callback taken, in posting order. Posts made during a pass go to the next pass.
// While no center exists, posts are dropped.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

enum class EventUIType : int32_t {
  ConnectServer = 1,
  SearchShare = 2,
  OpenSearchResult = 3,
  AddToviEntry = 4,
  ParseShareLink = 5,
  AddToviOffline = 6,
  ListToviFolder = 7,
  DownloadProgress = 8,
  DownloadFinished = 9,
  ScheduleDownloads = 10,
  TrafficLimitNotice = 12,
  DownedAdded = 14,
  CheckToviLogin = 15,
  RefreshToviAccounts = 16,
  OpenToviLogin = 17,
  LoadToviUser = 18,
  LoadToviList = 19,
  TrashToviFile = 20,
  DeleteToviOffline = 21,
  ServerInfo = 22,
};

inline constexpr int32_t EVT_UI = 10300001;
inline constexpr const char* kEventUIName = "on_event_ui";

struct EventUI {
  int32_t type = 0;
  int32_t value = 0;
  std::wstring text1;
  std::wstring text2;
};

void PostEventUI(EventUIType type, int32_t value, const std::wstring& text1);
void PostEventUI2(EventUIType type, int32_t value, const std::wstring& text1, const std::wstring& text2);

// Queues a closure that runs once on the UI thread. Dropped while no center exists.
void RunOnUI(std::function<void()> callback);

// --- The UI thread's side -------------------------------------------------------------------

// Asks the UI thread to call NotifyCenterDeliver() after `delayMs`. Called with the center's
// lock held, so it must only post (e.g. a queued Qt call), never deliver itself.
using DeliveryScheduler = std::function<void(int delayMs)>;
// Receives every delivered event (the main window's event slot).
using EventSink = std::function<void(const EventUI&)>;

// Creates the center (interval 20 ms) on the UI thread; posts are accepted from now on.
void CreateNotifyCenter(DeliveryScheduler scheduler);
// Deletes the center; undelivered events and callbacks are discarded unrun.
void DeleteNotifyCenter();
bool NotifyCenterExists();
void SubscribeEventUI(EventSink sink);
void UnsubscribeEventUI();
// One delivery pass. UI thread only.
void NotifyCenterDeliver();

inline constexpr int kNotifyIntervalMs = 20;
