// Client of the two PrivateZone operations the tool needs.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "apicore/api_caller.h"
#include "apicore/api_request.h"
#include "error.h"
#include "pvzone/answers.h"
#include "record.h"

namespace pvzone {

// One page of a zone's records.
struct RecordPage {
  std::vector<Record> records;
  bool more = false;            // further pages follow
  std::int64_t totalPages = 0;  // pages of the whole zone, as the answer says
};

class PvzoneApi {
 public:
  // Makes the caller for region "default" and the one reused request.
  void Init(const std::string& accessKeyId, const std::string& accessKeySecret);

  // DescribeZoneInfo: the name of the zone with this id.
  std::expected<ZoneResponse, Error> GetZoneDetail(const std::string& zoneId);

  // DescribeZoneRecords: page `page` (from 1) of 100 records.
  std::expected<RecordPage, Error> GetRecords(const std::string& zoneId, std::int64_t page);

 private:
  std::unique_ptr<apicore::ApiCaller> client;
  apicore::ApiRequest request;
};

}  // namespace pvzone
