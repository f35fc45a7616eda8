/*
 * Checks the queue that carries events and callbacks to the UI thread. A ManualUiLoop owns the
 * notify center for its lifetime and delivers only when pumped, so a test can count passes and
 * decide what is queued before each one. Recorder subscribes to the events and keeps them as text.
 * Posts made while no center exists are lost and do not wait for the next one.
 */
#include "Utils/EventUI.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/TestSupport.h"

using namespace std::chrono_literals;
using testsupport::ManualUiLoop;

namespace {

struct Recorder {
  std::vector<std::wstring> seen;
  Recorder() {
    // Type 8 with text "3" is kept as "ev8:3".
    SubscribeEventUI([this](const EventUI& ev) { seen.push_back(L"ev" + std::to_wstring(ev.type) + L":" + ev.text1); });
  }
  // The handler holds a pointer to this object and must not outlive it.
  ~Recorder() { UnsubscribeEventUI(); }
};

TEST(EventUI, OnePassDeliversEventsInOrderThenCallbacks) {
  ManualUiLoop loop;
  Recorder rec;
  RunOnUI([&] { rec.seen.push_back(L"cb1"); });
  for (int i = 0; i < 10; ++i) PostEventUI(EventUIType::DownloadProgress, 0, std::to_wstring(i));
  RunOnUI([&] { rec.seen.push_back(L"cb2"); });
  ASSERT_TRUE(loop.PumpUntil([&] { return rec.seen.size() == 12; }));
  // All twelve arrive in a single pass. cb1 was posted first but still comes after the ten events.
  EXPECT_EQ(loop.passes(), 1);
  std::vector<std::wstring> want;
  for (int i = 0; i < 10; ++i) want.push_back(L"ev8:" + std::to_wstring(i));
  want.push_back(L"cb1");
  want.push_back(L"cb2");
  EXPECT_EQ(rec.seen, want);
}

TEST(EventUI, PostDuringAPassGoesToTheNextPass) {
  ManualUiLoop loop;
  Recorder rec;
  int passOfLate = 0;
  // The outer callback runs in pass 1, and the one it posts waits for pass 2.
  RunOnUI([&] { RunOnUI([&] { passOfLate = loop.passes(); }); });
  ASSERT_TRUE(loop.PumpUntil([&] { return passOfLate != 0; }));
  EXPECT_EQ(passOfLate, 2);
}

TEST(EventUI, UnknownCodesAreDeliveredToo) {
  ManualUiLoop loop;
  Recorder rec;
  PostEventUI(static_cast<EventUIType>(11), 0, L"");
  PostEventUI2(static_cast<EventUIType>(13), 7, L"a", L"b");
  ASSERT_TRUE(loop.PumpUntil([&] { return rec.seen.size() == 2; }));
}

TEST(EventUI, PostsWithoutACenterAreDropped) {
  EXPECT_FALSE(NotifyCenterExists());
  PostEventUI(EventUIType::ConnectServer, 0, L"x");
  RunOnUI([] { FAIL() << "ran without a center"; });
  ManualUiLoop loop;
  Recorder rec;
  // Pumping for a while gives a wrongly kept post the chance to show up.
  loop.PumpFor(60ms);
  EXPECT_TRUE(rec.seen.empty());
}

TEST(EventUI, DeletionDiscardsWhatIsQueuedAndLaterPostsAreDropped) {
  int ran = 0;
  {
    ManualUiLoop loop;
    RunOnUI([&] { ++ran; });
  }  // deleted before any pass
  EXPECT_FALSE(NotifyCenterExists());
  RunOnUI([&] { ++ran; });
  PostEventUI(EventUIType::DownedAdded, 0, L"late");
  ManualUiLoop next;
  Recorder rec;
  next.PumpFor(60ms);
  EXPECT_EQ(ran, 0);
  EXPECT_TRUE(rec.seen.empty());
}

TEST(EventUI, PostingThreadsSurviveCreateAndDelete) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t)
    posters.emplace_back([&] {
      // The threads post without pause, so posts fall before, during and after each center's short
      // life. The test passes by ending without a crash or a hang.
      while (!stop) {
        PostEventUI(EventUIType::DownloadProgress, 1, L"p");
        RunOnUI([] {});
      }
    });
  for (int round = 0; round < 50; ++round) {
    ManualUiLoop loop;
    loop.PumpFor(2ms);
  }
  stop = true;
  for (auto& t : posters) t.join();
}

}  // namespace
