/*
 * Turns a download's byte counts and states into comma-joined lines and posts them as UI events,
 * all through UpdateUI. For a speed line, UpdateSpeed has Step work out speed, time left and
 * percent from what the previous step left in the object, queues a save of the percent when one is
 * due, and then posts.
 */
#include "ariac/DownloadProg.h"

#include <algorithm>

#include "Utils/DbTasks.h"
#include "Utils/EventUI.h"
#include "Utils/Log.h"
#include "Utils/TextHelper.h"

std::wstring ProgressLine(const std::wstring& share_fsid, const std::wstring& state, const std::wstring& status,
                          const std::wstring& tail) {
  return share_fsid + L"," + state + L"," + status + L"," + tail;
}

int32_t PercentDone(int64_t done, int64_t total) {
  if (total <= 0) return 0;
  return static_cast<int32_t>(done * 100 / total);
}

void DownloadProg::UpdateUI(const std::wstring& state, const std::wstring& status, const std::wstring& tail) {
  if (state != L"downing") final_posted = true;
  PostEventUI(EventUIType::DownloadProgress, 0, ProgressLine(share_fsid, state, status, tail));
}

void DownloadProg::SetStatus(const std::wstring& text) { UpdateUI(L"downing", text, kIdleTail); }

void DownloadProg::ReportError(const std::wstring& text) {
  UpdateUI(L"error", text, kIdleTail);
  VLOG("share_fsid=%s ReportError=%s", WideToUtf8(share_fsid).c_str(), WideToUtf8(text).c_str());
}

void DownloadProg::SetProgress(int64_t done, int64_t total, const std::wstring& speedText) {
  UpdateUI(L"downing", speedText, std::to_wstring(PercentDone(done, total)) + L"," + std::to_wstring(done) + L",00:00:00");
}

SpeedStep DownloadProg::Step(int64_t done, int64_t total) {
  // Bytes already there at the first step, as in a resumed download, become the base and do not
  // count as speed.
  if (last_bytes == 0) last_bytes = done;
  const int64_t delta = std::max<int64_t>(done - last_bytes, 0);
  // Averages the new bytes with the old speed, rounding up: from 0, two steps of 1000 bytes give
  // 500, then 750. An unchanged result grows by a ninth, so 900 becomes 1000.
  int64_t next = (delta + speed + 1) / 2;
  if (next == speed) next += next / 9;
  speed = next;
  last_bytes = done;

  SpeedStep step;
  step.speed = speed;
  // The added 1 keeps the division defined at speed 0.
  step.left = std::max<int64_t>(total - done, 0) / (speed + 1);
  step.percent = PercentDone(done, total);
  const int32_t moved = step.percent - saved_prog;
  // With 10 saved, 15 does not save but 16 does, and so does a fall of 6 points or more.
  step.save = moved < -5 || moved > 5;
  if (step.save) saved_prog = step.percent;
  step.tail = std::to_wstring(step.percent) + L"," + std::to_wstring(done) + L"," + FormatLeftTime(step.left);
  return step;
}

void DownloadProg::UpdateSpeed(int64_t done, int64_t total) {
  const SpeedStep step = Step(done, total);
  if (step.save) {
    try {
      QueueDowningTask(share_fsid, step.percent, FormatSize(done));
    } catch (const std::exception&) {
      // The database pool has stopped (program exit); the next save or the map covers it.
    }
  }
  UpdateUI(L"downing", FormatSpeed(step.speed), step.tail);
}
