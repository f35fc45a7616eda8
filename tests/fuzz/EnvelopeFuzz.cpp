// libFuzzer target: the link server's reply envelope and its verdict, on any bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Utils/JsonHelper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  std::string json = JsonHelper::GetFromZip(body);
  Json::Value value;
  JsonHelper::GetJsonWith_state(json, value);
  // The raw bytes as a document too: the parser sees more shapes than zips can carry.
  JsonHelper::GetJsonWith_state(body, value);
  return 0;
}
