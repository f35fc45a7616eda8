// The progress reporter of one download: turns what the download thread does into progress
// lines for the downloading page, and saves the percent to the queue row now and then.
//
// A progress line is six fields joined by ',': share_fsid, state ("downing", "stop", "downed",
// "error"), status text, percent, bytes done, time left ("hh:mm:ss"). Fields are not escaped.
// Download thread only.
#pragma once
#include <cstdint>
#include <string>

// Fields 4 to 6 of a line that carries no numbers.
inline const std::wstring kIdleTail = L"0,0,00:00:00";

// Builds a progress line.
std::wstring ProgressLine(const std::wstring& share_fsid, const std::wstring& state, const std::wstring& status,
                          const std::wstring& tail);

// What one speed step decided (the pure part of DownloadProg::UpdateSpeed).
struct SpeedStep {
  int64_t speed = 0;     // smoothed bytes per step
  int64_t left = 0;      // seconds left
  int32_t percent = 0;   // done * 100 / total
  bool save = false;     // the percent moved by more than 5 points since the last save
  std::wstring tail;     // percent, done, time left
};

class DownloadProg {
 public:
  explicit DownloadProg(std::wstring fsid = L"") : share_fsid(std::move(fsid)) {}

  // Posts share_fsid,state,status,tail as EventUIType::DownloadProgress.
  void UpdateUI(const std::wstring& state, const std::wstring& status, const std::wstring& tail);
  void SetStatus(const std::wstring& text);
  // An "error" line, and the log line.
  void ReportError(const std::wstring& text);
  // The completion line: percent, done and "00:00:00".
  void SetProgress(int64_t done, int64_t total, const std::wstring& speedText);
  // One speed step (at most once a second): updates the smoothed speed, saves the percent to
  // the queue row when it moved by more than 5 points, posts the speed line.
  void UpdateSpeed(int64_t done, int64_t total);
  // The arithmetic of UpdateSpeed; updates last_bytes, speed and (when saving) saved_prog.
  SpeedStep Step(int64_t done, int64_t total);

  std::wstring share_fsid;
  int64_t last_bytes = 0;  // bytes done at the previous step; 0 = no step yet
  int64_t speed = 0;
  int32_t saved_prog = 0;
  // A line whose state is not "downing" was posted (the download's end is known to the page).
  bool final_posted = false;
};

// done * 100 / total (0 when total is not positive).
int32_t PercentDone(int64_t done, int64_t total);
