#include "DAL/DownItems.h"

std::wstring ToviUserItem::GetDisplayName() const {
  // A plain text search, not a JSON parse: the first "phone" member, with or without one blank.
  size_t start = std::wstring::npos;
  static const std::wstring kTight = L"\"phone\":\"";
  static const std::wstring kSpaced = L"\"phone\": \"";
  if (size_t at = info.find(kTight); at != std::wstring::npos) {
    start = at + kTight.size();
  } else if (size_t at2 = info.find(kSpaced); at2 != std::wstring::npos) {
    start = at2 + kSpaced.size();
  } else {
    return username;
  }
  size_t end = info.find(L'"', start);
  std::wstring phone = info.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
  if (phone.empty()) return username;
  return phone + L"(" + username + L")";
}
