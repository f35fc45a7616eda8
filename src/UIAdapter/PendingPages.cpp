// Temporary: replaced when the real page lands.
#include "UIAdapter/PendingPages.h"

#include <set>

#include <QClipboard>
#include <QGuiApplication>

#include "UIAdapter/UiCommon.h"
#include "Utils/DbTasks.h"

UISetting& UISetting::Instance() {
  static UISetting instance;
  return instance;
}

std::wstring UISetting::PickFolder() { return pick_result_for_testing; }

void UISetting::SetDownPath(const std::wstring& folder) {
  if (folder.empty()) return;
  SaveDownPathTask(folder);
  down_path = folder;
}

UIDowning& UIDowning::Instance() {
  static UIDowning instance;
  return instance;
}

void UIDowning::AddItems(std::vector<DowningItem>& list) {
  std::set<std::wstring> ids;
  for (const DowningItem& r : rows) ids.insert(r.share_fsid);
  std::vector<DowningItem> added;
  for (DowningItem& item : list)
    if (ids.insert(item.share_fsid).second) added.push_back(item);
  list = added;
  rows.insert(rows.end(), added.begin(), added.end());
  if (!added.empty()) SaveDowningBatchTask(added);
}

UIMain& UIMain::Instance() {
  static UIMain instance;
  return instance;
}

void UIMain::SwitchPage(const std::wstring& menuItem) { current = menuItem; }

std::wstring GetClipboardText() {
  const QClipboard* clipboard = QGuiApplication::clipboard();
  return clipboard ? FromQ(clipboard->text()) : std::wstring();
}
