#include "app/PageCalls.h"

// Each page binds its controller here, one line per call, as its controller joins the program.
PageCalls DefaultPageCalls() {
  PageCalls calls;
  // calls.openSearchResult: UIAddNew
  // calls.addToviEntry: UIAddNew
  // calls.downloadProgress, calls.downloadFinished, calls.scheduleNext: UIDowning / DowningListAdapter
  // calls.downedAdded: UIDowned
  // calls.checkToviLogin, calls.openToviLogin: UIUser
  // calls.serverInfo: UISetting
  return calls;
}

PageInits DefaultPageInits() {
  PageInits inits;
  // inits.home: the search page; inits.downing: UIDowning; inits.downed: UIDowned;
  // inits.setting: UISetting; inits.addnew: UIAddNew; inits.user: UIUser.
  return inits;
}
