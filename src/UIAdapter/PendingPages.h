// Temporary: replaced when the real page lands.
#pragma once
#include <string>

// Shows `file` in its folder (or, with an empty file, the folder); false when it does not exist.
bool ShowInExplorer(const std::wstring& folder, const std::wstring& file);
// Opens a folder or a file with the desktop's program; false when it does not exist.
bool OpenFolderInExplorer(const std::wstring& path);

class QWebEngineProfile;
// The program's web profile: off the record, nothing of it written to disk.
QWebEngineProfile* AppWebProfile();
