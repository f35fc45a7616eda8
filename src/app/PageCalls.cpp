#include "app/PageCalls.h"

#include "UIAdapter/UIDowned.h"
#include "UIAdapter/UIHome.h"
#include "UIAdapter/UIDowning.h"
#include "UIAdapter/UISetting.h"

// Each page binds its controller here, one line per call, as its controller joins the program.
PageCalls DefaultPageCalls() {
  PageCalls calls;
  // calls.openSearchResult: UIAddNew
  // calls.addToviEntry: UIAddNew
  calls.downloadProgress = [](const std::wstring& line) { UIDowning::Instance().OnProgress(line); };
  calls.downloadFinished = [](const std::wstring& id) {
    if (auto* adapter = UIDowning::Instance().Adapter()) adapter->RemoveItem(id);
  };
  calls.scheduleNext = [] {
    if (auto* adapter = UIDowning::Instance().Adapter()) adapter->ScheduleNext();
  };
  calls.downedAdded = [](const std::wstring& id) { UIDowned::Instance().AddDowned(id); };
  // calls.checkToviLogin, calls.openToviLogin: UIUser
  calls.serverInfo = [](const std::wstring& key, const std::wstring& value) {
    UISetting::Instance().OnServerInfo(key, value);
  };
  return calls;
}

PageInits DefaultPageInits() {
  PageInits inits;
  // inits.home: the search page; inits.downing: UIDowning; inits.downed: UIDowned;
  // inits.setting: UISetting; inits.addnew: UIAddNew; inits.user: UIUser.
  inits.home = [](QWidget* page) { UIHome::Instance().Init(page); };
  inits.downing = [](QWidget* page) { UIDowning::Instance().Init(page); };
  inits.downed = [](QWidget* page) { UIDowned::Instance().Init(page); };
  inits.setting = [](QWidget* page) { UISetting::Instance().Init(page); };
  return inits;
}
