// JSON parsing with a one-word verdict, and the link server's reply envelope: a zip archive
// whose first nine bytes are XOR-ed with the EnvelopeKey setting, holding an entry "json".
//
// Stateless; any thread may call any operation. Nothing here throws.
#pragma once
#include <string>

#include <json/value.h>

namespace JsonHelper {

// The content of every entry named exactly "json" (no folder), in archive order, or "" when
// the body is no zip. Entries are read in chunks; one that would take the collected text past
// MaxZipEntryBytes, or that fails to extract or its CRC check, is skipped.
std::string GetFromZip(std::string body);

// Parses `text` into `out` with jsoncpp's default reader settings: L"success" or L"error".
std::wstring GetJson(std::string text, Json::Value& out);

// As GetJson, then the envelope's verdict: L"success" when "state" is "success", otherwise
// the "message" member as wide text (possibly empty); L"error" for an empty text, a parse
// failure or a document whose members cannot be read as texts. `out` keeps the document.
std::wstring GetJsonWith_state(std::string text, Json::Value& out);

}  // namespace JsonHelper
