// Files and folders.
#pragma once
#include <string>

// The data folder: the program folder plus "data/", created (mode 0700) when missing.
// "" when it cannot be created; relative paths then resolve against the working folder.
std::wstring AppDataDir();

// Creates a folder and all its parents. An existing folder is success.
bool CreateDir(const std::wstring& path);
