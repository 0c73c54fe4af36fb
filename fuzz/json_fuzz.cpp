// Feeds arbitrary bytes to the JSON reader in its three uses: the
// configuration document, the service's success answers, and error bodies.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json/json.h"
#include "pvzone/pvzone_api.h"
#include "config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view doc(reinterpret_cast<const char*>(data), size);
  if (auto v = json::Parse(doc)) (void)json::Find(*v, "Code");
  (void)DecodeConfig(doc);
  (void)pvzone::ParseZoneResponse(doc);
  (void)pvzone::ParseRecordResponse(doc);
  return 0;
}
