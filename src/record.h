// One DNS record as the PrivateZone service lists it.
#pragma once

#include <cstdint>
#include <string>

struct Record {
  std::string Status;
  std::string Value;
  std::string Rr;  // host part of the owner name; "@" for the zone apex
  std::int64_t RecordId = 0;
  std::int64_t Ttl = 0;
  std::string Type;
  std::int64_t Priority = 0;  // MX preference
};
