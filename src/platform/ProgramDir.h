// Where the program lives: its folder and the data folder beside it.
#pragma once
#include <string>

namespace platform {

// The folder of the running executable with a trailing '/'. Read from /proc/self/exe once.
std::string ProgramDir();

// Tests run the program from a copied program folder of their own. Call before anything
// reads the folder (the application context, the settings, the logger).
void SetProgramDirForTesting(const std::string& dir);

}  // namespace platform
