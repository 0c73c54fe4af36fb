#include "pvzone/pvzone_api.h"

#include <functional>

#include "apicore/api_error.h"
#include "json/json.h"
#include "settings.h"

namespace pvzone {

namespace {

// Region every request is signed for.
constexpr const char* kRegion = "default";
constexpr const char* kPageSize = "100";

std::expected<json::Value, Error> parseBody(std::string_view action, std::string_view body) {
  auto parsed = json::Parse(body);
  if (!parsed) {
    return std::unexpected(
        Error{std::string(action) + " answer could not be decoded: invalid JSON: " + parsed.error()});
  }
  return std::move(*parsed);
}

Error kindError(std::string_view action, const std::string& key) {
  return Error{std::string(action) + " answer could not be decoded: value of \"" + key +
               "\" has the wrong kind"};
}

bool fillRecord(const json::Value& value, Record& r, std::string* failedKey) {
  const json::Field fields[] = {
      {"Status", [&](const json::Value& v) { return json::FillText(v, r.Status); }},
      {"Value", [&](const json::Value& v) { return json::FillText(v, r.Value); }},
      {"Rr", [&](const json::Value& v) { return json::FillText(v, r.Rr); }},
      {"RecordId", [&](const json::Value& v) { return json::FillInt(v, r.RecordId); }},
      {"Ttl", [&](const json::Value& v) { return json::FillInt(v, r.Ttl); }},
      {"Type", [&](const json::Value& v) { return json::FillText(v, r.Type); }},
      {"Priority", [&](const json::Value& v) { return json::FillInt(v, r.Priority); }},
  };
  return json::BindObject(value, fields, failedKey);
}

std::string errorText(const apicore::CallError& error) { return apicore::ErrorText(error); }

}  // namespace

std::expected<ZoneResponse, Error> ParseZoneResponse(std::string_view body) {
  constexpr std::string_view action = "DescribeZoneInfo";
  auto parsed = parseBody(action, body);
  if (!parsed) return std::unexpected(parsed.error());
  ZoneResponse out;
  const json::Field fields[] = {
      {"ZoneName", [&](const json::Value& v) { return json::FillText(v, out.ZoneName); }},
  };
  std::string failedKey;
  if (!json::BindObject(*parsed, fields, &failedKey)) {
    return std::unexpected(kindError(action, failedKey.empty() ? "(top level)" : failedKey));
  }
  return out;
}

std::expected<RecordResponse, Error> ParseRecordResponse(std::string_view body) {
  constexpr std::string_view action = "DescribeZoneRecords";
  auto parsed = parseBody(action, body);
  if (!parsed) return std::unexpected(parsed.error());
  RecordResponse out;
  std::string failedKey;
  const std::function<bool(const json::Value&, Record&)> fillOne =
      [&](const json::Value& v, Record& r) { return fillRecord(v, r, &failedKey); };
  const json::Field recordsFields[] = {
      {"Record",
       [&](const json::Value& v) { return json::FillList(v, out.Records.Record, fillOne); }},
  };
  const json::Field fields[] = {
      {"PageNumber", [&](const json::Value& v) { return json::FillInt(v, out.PageNumber); }},
      {"Records",
       [&](const json::Value& v) { return json::BindObject(v, recordsFields, &failedKey); }},
      {"PageSize", [&](const json::Value& v) { return json::FillInt(v, out.PageSize); }},
      {"TotalItems", [&](const json::Value& v) { return json::FillInt(v, out.TotalItems); }},
      {"TotalPages", [&](const json::Value& v) { return json::FillInt(v, out.TotalPages); }},
  };
  if (!json::BindObject(*parsed, fields, &failedKey)) {
    return std::unexpected(kindError(action, failedKey.empty() ? "(top level)" : failedKey));
  }
  return out;
}

void PvzoneApi::Init(const std::string& accessKeyId, const std::string& accessKeySecret) {
  client = std::make_unique<apicore::ApiCaller>(kRegion, accessKeyId, accessKeySecret);
  request = apicore::ApiRequest{};
  request.AcceptFormat = "JSON";
  request.Method = "POST";
  request.Host = settings::PrivateZoneEndpoint;
  request.Version = "2018-01-01";
  request.Headers["x-sdk-client"] = settings::SdkClient;
  request.Headers["x-sdk-invoke-type"] = "common";
  request.Headers["Accept-Encoding"] = "identity";
}

std::expected<ZoneResponse, Error> PvzoneApi::GetZoneDetail(const std::string& zoneId) {
  request.Action = "DescribeZoneInfo";
  request.QueryParams["ZoneId"] = zoneId;
  auto response = client->Execute(request);
  if (!response) return std::unexpected(Error{errorText(response.error())});
  return ParseZoneResponse(response->Body);
}

std::expected<RecordPage, Error> PvzoneApi::GetRecords(const std::string& zoneId,
                                                       std::int64_t page) {
  request.Action = "DescribeZoneRecords";
  request.QueryParams["ZoneId"] = zoneId;
  request.QueryParams["PageSize"] = kPageSize;
  request.QueryParams["PageNumber"] = std::to_string(page);
  auto response = client->Execute(request);
  if (!response) return std::unexpected(Error{errorText(response.error())});
  auto decoded = ParseRecordResponse(response->Body);
  if (!decoded) return std::unexpected(decoded.error());
  RecordPage result;
  result.records = std::move(decoded->Records.Record);
  result.more = decoded->PageNumber < decoded->TotalPages;
  result.totalItems = decoded->TotalItems;
  return result;
}

}  // namespace pvzone
