// The page-controller calls that the dispatcher's UI-thread rows make. DefaultPageCalls() binds
// each to its page's controller; a call whose controller is not bound does nothing.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

class QWidget;

struct PageCalls {
  // UIAddNew::Reset, then UIAddNew::FormatLink(link) and, when that is true, UIAddNew::SubmitLink(false).
  std::function<void(const std::wstring& link)> openSearchResult;
  // UIAddNew::AddToviEntry(value, text1, text2).
  std::function<void(int32_t value, const std::wstring& text1, const std::wstring& text2)> addToviEntry;
  // UIDowning::OnProgress(text1).
  std::function<void(const std::wstring& text1)> downloadProgress;
  // DowningListAdapter::RemoveItem(text1) on the downloading page's adapter.
  std::function<void(const std::wstring& text1)> downloadFinished;
  // DowningListAdapter::ScheduleNext() on the downloading page's adapter (result unused).
  std::function<void()> scheduleNext;
  // UIDowned::AddDowned(text1).
  std::function<void(const std::wstring& text1)> downedAdded;
  // UIUser::CheckLogin().
  std::function<void()> checkToviLogin;
  // UIUser::OpenLogin() (a modal dialog).
  std::function<void()> openToviLogin;
  // UISetting::OnServerInfo(text1, text2).
  std::function<void(const std::wstring& key, const std::wstring& value)> serverInfo;
};

PageCalls DefaultPageCalls();

// The page controllers' Init, in the main window's order after UIMain: search, downing, downed,
// setting, addnew, user. A page without a controller stays empty.
struct PageInits {
  std::function<void(QWidget* page)> home, downing, downed, setting, addnew, user;
};

PageInits DefaultPageInits();
