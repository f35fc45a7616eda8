// Writes the seed corpus of envelope_fuzz into the folder named on the command line.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Utils/Settings.h"
#include "peers/Zip.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  // Missing parent folders are made too, and a folder that already exists is no error.
  std::filesystem::create_directories(argv[1]);
  const uint8_t key = GetSettings().EnvelopeKey;
  using peers::ZipEntry;
  const std::string ok = R"({"state":"success","message":"","data":{"list":[{"fs_id":1,"path":"/a"}]}})";
  // The first seed is a well-formed envelope and the other envelopes each depart from it in some
  // way. In envelope-two-json-entries neither entry is valid JSON alone, but joined they read
  // {"state":1}. The last seed is neither zipped nor scrambled: it suits the target's second call,
  // which parses the raw bytes as a document.
  const std::vector<std::pair<std::string, std::string>> seeds = {
      {"envelope-ok", peers::Envelope(ok, key)},
      {"envelope-failed-state", peers::Envelope(R"({"state":"fail","message":"\u6587"})", key)},
      {"envelope-stored", peers::Scramble(peers::BuildZip({{"json", ok, false}}), key)},
      {"envelope-two-json-entries", peers::Scramble(peers::BuildZip({{"json", "{\"state\":"}, {"json", "1}"}}), key)},
      {"envelope-entry-in-folder", peers::Scramble(peers::BuildZip({{"d/json", ok}}), key)},
      {"envelope-claims-gigabytes", peers::Scramble(peers::BuildZip({{"json", ok, true, 0xFFFFFFF0u}}), key)},
      {"envelope-bad-crc", peers::Scramble(peers::BuildZip({{"json", ok, true, std::nullopt, 7u}}), key)},
      {"json-array", "[1,2,{\"state\":[]}]"},
  };
  // Binary mode keeps the bytes exact. A rerun overwrites seeds of the same name and leaves other
  // files in the folder.
  for (const auto& [name, bytes] : seeds) std::ofstream(std::string(argv[1]) + "/" + name, std::ios::binary) << bytes;
  return 0;
}
