#include "app/PageCalls.h"

#include "UIAdapter/UISetting.h"

// Each page binds its controller here, one line per call, as its controller joins the program.
PageCalls DefaultPageCalls() {
  PageCalls calls;
  // calls.openSearchResult: UIAddNew
  // calls.addToviEntry: UIAddNew
  // calls.downloadProgress, calls.downloadFinished, calls.scheduleNext: UIDowning / DowningListAdapter
  // calls.downedAdded: UIDowned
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
  inits.setting = [](QWidget* page) { UISetting::Instance().Init(page); };
  return inits;
}
