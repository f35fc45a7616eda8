// The program's log: printf-style lines with source file, line and function.
//
// Never pass a token, cookie, BDCLND value, extraction code, whole body or URL query to it;
// header blocks go through StripCredentialLines first.
#pragma once
#include <string>

// Opens the log file "Varnel_<date>.log" (mode 0600) in `dir` on a writer thread of its own.
// Without it, lines go to stderr.
void LogInit(const std::string& dir);
// Writes what is queued and closes the file. Lines after this go to stderr.
void LogShutdown();
// Waits until every line logged so far is in the file (tests read the file afterwards).
void LogFlush();

void LogPrint(int level, const char* file, int line, const char* func, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));

// The program's own lines are level 4; the file keeps level 3 and above.
#define VLOG(fmt, ...) LogPrint(4, __FILE__, __LINE__, __func__, fmt, ##__VA_ARGS__)
// What happens in the normal course of things, below the file's level: it shows only where the
// lines go to stderr.
#define VLOG_INFO(fmt, ...) LogPrint(2, __FILE__, __LINE__, __func__, fmt, ##__VA_ARGS__)

// A header block (lines separated by '\n') without its Cookie, Set-Cookie and Authorization
// lines (names compared case-insensitively) and without the query of its raw_url and Location
// lines, fit for a log line.
std::string StripCredentialLines(const std::string& headerBlock);
