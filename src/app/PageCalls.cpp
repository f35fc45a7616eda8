/*
 * Binds the dispatcher's calls and the window's page set-up to the controller singletons, which
 * keeps the window code free of their headers. Each lambda asks for its controller when it is
 * called, so building the tables touches no page.
 */
#include "app/PageCalls.h"

#include "UIAdapter/UIAddNew.h"
#include "UIAdapter/UIDowned.h"
#include "UIAdapter/UIHome.h"
#include "UIAdapter/UIDowning.h"
#include "UIAdapter/UISetting.h"
#include "UIAdapter/UserListAdapter.h"

PageCalls DefaultPageCalls() {
  PageCalls calls;
  calls.openSearchResult = [](const std::wstring& link) {
    UIAddNew& page = UIAddNew::Instance();
    // Clears what an earlier link left on the page before the new one is parsed; a link that
    // FormatLink refuses is not submitted.
    page.Reset();
    if (page.FormatLink(link)) page.SubmitLink(false);
  };
  calls.addToviEntry = [](int32_t value, const std::wstring& text1, const std::wstring& text2) {
    UIAddNew::Instance().AddToviEntry(value, text1, text2);
  };
  calls.downloadProgress = [](const std::wstring& line) { UIDowning::Instance().OnProgress(line); };
  calls.downloadFinished = [](const std::wstring& id) {
    // The adapter can be null, and then the event is dropped.
    if (auto* adapter = UIDowning::Instance().Adapter()) adapter->RemoveItem(id);
  };
  calls.scheduleNext = [] {
    if (auto* adapter = UIDowning::Instance().Adapter()) adapter->ScheduleNext();
  };
  calls.downedAdded = [](const std::wstring& id) { UIDowned::Instance().AddDowned(id); };
  calls.checkToviLogin = [] { UIUser::Instance().CheckLogin(); };
  calls.openToviLogin = [] { UIUser::Instance().OpenLogin(); };
  calls.serverInfo = [](const std::wstring& key, const std::wstring& value) {
    UISetting::Instance().OnServerInfo(key, value);
  };
  return calls;
}

// Only fills the table; the main window decides when and in what order the functions run.
PageInits DefaultPageInits() {
  PageInits inits;
  inits.home = [](QWidget* page) { UIHome::Instance().Init(page); };
  inits.downing = [](QWidget* page) { UIDowning::Instance().Init(page); };
  inits.downed = [](QWidget* page) { UIDowned::Instance().Init(page); };
  inits.setting = [](QWidget* page) { UISetting::Instance().Init(page); };
  inits.addnew = [](QWidget* page) { UIAddNew::Instance().Init(page); };
  inits.user = [](QWidget* page) { UIUser::Instance().Init(page); };
  return inits;
}
