// The link server's address, version check, traffic-limit notice page and share search.
// Stateless; every call blocks the calling thread (a work-pool thread).
#pragma once
#include <string>
#include <vector>

#include "DAL/ShareRecords.h"

class ServerAPI_Main {
 public:
  static std::wstring GetApiUrl(const std::wstring& endpoint);
  static std::wstring GetHeader(const std::wstring& extraLines = L"");

  // The base address from the first configuration document, else from the second, else "".
  static std::wstring GetServerAddress();
  // "success" (the four texts filled from the reply) or "error".
  static std::wstring CheckUpdate(std::wstring& newver, std::wstring& github, std::wstring& fuwu,
                                  std::wstring& xianzhi);
  // The notice page's address, or "error".
  static std::wstring GetTrafficLimitPage();
  // "success", the link server's message, or "网络错误". Rows are appended in reply order; an
  // element with a field of the wrong kind is skipped.
  static std::wstring SubmitSearch(const std::wstring& key, std::vector<SearchResultItem>& rows);
};

// The address between "SIP=" and "=END" (or the end) of a configuration document, decoded;
// false when the document holds no "SIP=".
bool ExtractServerAddress(const std::string& document, std::wstring& address);
