// The link-server jobs of the work pool, and the tasks that queue them.
//
// The jobs block their work-pool thread and report only through posted events (ServerInfo) and
// the result posters of DAL/Pages.h. The tasks copy their arguments and enqueue the job on
// g_workPool without waiting; on a stopped pool they drop it.
#pragma once
#include <ctime>
#include <string>

// Finds the link server and checks the version; sets AppContext::connected on success. Posts
// EventUIType::ServerInfo pairs. Returns at once while connected or while another attempt runs.
void ConnectServerWork();
// Opens the link server's traffic-limit notice page in the browser, at most once per local
// calendar day (the day is stored under "adliuliangxianzhi").
void TrafficNoticeWork();
// As TrafficNoticeWork, for a given local date text.
void TrafficNoticeWorkOn(const std::wstring& today);
// Resolves a share link into its file tree; exactly one result poster is called.
void ParseShareLinkWork(const std::wstring& link, bool refresh);
// Searches shared files; exactly one list of rows is posted.
void SearchShareWork(const std::wstring& keyword);

void ConnectServerTask();
void SearchShareTask(const std::wstring& keyword);
void ParseShareLinkTask(const std::wstring& link, bool refresh);
void OpenRemoteLinkTask();

// Year, month and day without leading zeros, joined by '-': 7 July 2020 is "2020-7-7".
std::wstring NoticeDateText(const std::tm& local);
