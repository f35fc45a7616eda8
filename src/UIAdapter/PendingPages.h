// Temporary: replaced when the real page lands.
// Minimal stand-ins for what the add-link page calls on the settings, downloading and main
// pages, and for the clipboard read of the shell helpers.
#pragma once
#include <string>
#include <vector>

#include "DAL/DownItems.h"

class UISetting {
 public:
  static UISetting& Instance();
  // The chosen folder with a trailing '/', or "" (cancelled).
  std::wstring PickFolder();
  // A non-empty folder becomes the download folder and is stored under "DownPath".
  void SetDownPath(const std::wstring& folder);
  std::wstring down_path;
  std::wstring pick_result_for_testing;  // what PickFolder answers
};

class UIDowning {
 public:
  static UIDowning& Instance();
  // Appends rows whose share_fsid is not listed yet and stores those in one transaction.
  void AddItems(std::vector<DowningItem>& rows);
  std::vector<DowningItem> rows;
};

class UIMain {
 public:
  static UIMain& Instance();
  void SwitchPage(const std::wstring& menuItem);
  void ShowAddNew() { SwitchPage(L"menuitem_addnew"); }
  std::wstring current;
};

// The clipboard's text, or "".
std::wstring GetClipboardText();
