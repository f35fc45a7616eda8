// Handing paths and web addresses to the desktop, and reading the clipboard. UI thread only.
// Nothing here builds a command line: paths go to the desktop as file URLs or over D-Bus.
#pragma once
#include <string>

class QString;
class QUrl;

// What handing a folder to the desktop came to.
enum class ShellResult {
  Shown,      // something on the desktop took it
  Missing,    // the named file (or, without one, the folder) does not exist
  NoHandler,  // it exists, but nothing on this desktop can open a folder
};

// With a file: shows `file` selected in its folder (the file manager's ShowItems over D-Bus,
// else the folder is opened). With an empty file: opens `folder`. A folder opens with the
// desktop's default handler: Qt's (xdg-open and its kin), else the desktop portal's OpenFile.
ShellResult ShowInExplorer(const std::wstring& folder, const std::wstring& file);
// Opens a folder in the file manager, or a file with its program. False when it does not exist.
bool OpenFolderInExplorer(const std::wstring& path);
// The clipboard's text, or "" when it holds none.
std::wstring GetClipboardText();

// Whether `text` is an address we may hand to a browser or web view: it parses strictly as
// http or https with a host. Anything else from a peer (javascript:, file:, data:, a bare word)
// is text only.
bool IsWebAddress(const QString& text);
// Opens a web address in the user's browser; false (and nothing opened) unless IsWebAddress.
bool OpenWebAddress(const QString& text);
