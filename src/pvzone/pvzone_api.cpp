#include "pvzone/pvzone_api.h"

#include <charconv>
#include <span>
#include <string_view>

#include "apicore/api_error.h"
#include "json/json.h"
#include "json/reader.h"
#include "settings.h"

namespace pvzone {

namespace {

// Region every request is signed for.
constexpr const char* kRegion = "default";
constexpr const char* kPageSize = "100";

Error invalidJson(std::string_view action, std::string_view message) {
  return Error{std::string(action) +
               " answer could not be decoded: invalid JSON: " + std::string(message)};
}

Error kindError(std::string_view action, std::string_view key) {
  return Error{std::string(action) + " answer could not be decoded: value of \"" +
               std::string(key) + "\" has the wrong kind"};
}

// Index of the field that key selects among names: the one it names exactly,
// else the one it names under case folding; -1 when it selects none.
int selectField(std::string_view key, std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (key == names[i]) return static_cast<int>(i);
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (json::KeyFoldEquals(key, names[i])) return static_cast<int>(i);
  }
  return -1;
}

// Decodes a DescribeZoneRecords answer as its tokens come, straight into the
// records, by the rules of json::BindObject, FillList, FillInt and FillText:
// the outcome and the error texts are those of binding a json::Parse tree,
// without building the tree.
class RecordResponseDecoder {
 public:
  explicit RecordResponseDecoder(std::string_view body) : reader_(body) {}

  std::expected<RecordResponse, Error> Run();

 private:
  using Token = json::Reader::Token;

  // Each fills from the value that begins with first, or from the members of
  // the object just begun, and returns false when the document turns out
  // invalid or a value has the wrong kind; failedKey_ then names the
  // innermost key whose value had the wrong kind.
  bool response(RecordResponse& out);
  bool records(Records& out);
  bool recordList(Token first, std::vector<Record>& out);
  bool record(Record& out);
  bool text(Token first, std::string& out);
  bool integer(Token first, std::int64_t& out);

  bool fail(std::string_view key) {
    if (failedKey_.empty()) failedKey_.assign(key);
    return false;
  }

  json::Reader reader_;
  std::string failedKey_;
};

bool RecordResponseDecoder::text(Token first, std::string& out) {
  if (first == Token::Null) return true;
  if (first != Token::String) return false;
  out.assign(reader_.Text());
  return true;
}

bool RecordResponseDecoder::integer(Token first, std::int64_t& out) {
  if (first == Token::Null) return true;
  if (first != Token::Number) return false;
  const std::string_view literal = reader_.Text();
  if (literal.find_first_of(".eE") != std::string_view::npos) return false;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  if (error != std::errc() || end != literal.data() + literal.size()) return false;
  out = value;
  return true;
}

bool RecordResponseDecoder::record(Record& out) {
  static constexpr std::string_view kFields[] = {"Status", "Value", "Rr",      "RecordId",
                                                 "Ttl",    "Type",  "Priority"};
  for (;;) {
    Token token = reader_.Next();
    if (token == Token::EndObject) return true;
    if (token != Token::Key) return false;
    const std::string_view key = reader_.KeyText();
    const int field = selectField(key, kFields);
    token = reader_.Next();
    bool filled = true;
    switch (field) {
      case 0:
        filled = text(token, out.Status);
        break;
      case 1:
        filled = text(token, out.Value);
        break;
      case 2:
        filled = text(token, out.Rr);
        break;
      case 3:
        filled = integer(token, out.RecordId);
        break;
      case 4:
        filled = integer(token, out.Ttl);
        break;
      case 5:
        filled = text(token, out.Type);
        break;
      case 6:
        filled = integer(token, out.Priority);
        break;
      default:
        if (!reader_.SkipValue(token)) return false;
    }
    if (!filled) return fail(key);
  }
}

// An array updates element n for its element n, new elements start
// default-made, and the list then has as many entries as the array; null
// empties the list.
bool RecordResponseDecoder::recordList(Token first, std::vector<Record>& out) {
  if (first == Token::Null) {
    out.clear();
    return true;
  }
  if (first != Token::BeginArray) return false;
  std::size_t count = 0;
  for (;;) {
    const Token token = reader_.Next();
    if (token == Token::EndArray) break;
    if (count == out.size()) out.emplace_back();
    Record& element = out[count++];
    if (token == Token::Null) continue;  // leaves the element as it is
    if (token != Token::BeginObject || !record(element)) return false;
  }
  out.resize(count);
  return true;
}

bool RecordResponseDecoder::records(Records& out) {
  static constexpr std::string_view kFields[] = {"Record"};
  for (;;) {
    Token token = reader_.Next();
    if (token == Token::EndObject) return true;
    if (token != Token::Key) return false;
    // The name outlives the keys of the records, for the error text.
    const std::string key(reader_.KeyText());
    token = reader_.Next();
    if (selectField(key, kFields) < 0) {
      if (!reader_.SkipValue(token)) return false;
    } else if (!recordList(token, out.Record)) {
      return fail(key);
    }
  }
}

bool RecordResponseDecoder::response(RecordResponse& out) {
  static constexpr std::string_view kFields[] = {"PageNumber", "Records", "PageSize", "TotalItems",
                                                 "TotalPages"};
  for (;;) {
    Token token = reader_.Next();
    if (token == Token::EndObject) return true;
    if (token != Token::Key) return false;
    const std::string key(reader_.KeyText());
    const int field = selectField(key, kFields);
    token = reader_.Next();
    bool filled = true;
    switch (field) {
      case 0:
        filled = integer(token, out.PageNumber);
        break;
      case 1:
        if (token == Token::BeginObject) {
          filled = records(out.Records);
        } else {
          filled = token == Token::Null;
        }
        break;
      case 2:
        filled = integer(token, out.PageSize);
        break;
      case 3:
        filled = integer(token, out.TotalItems);
        break;
      case 4:
        filled = integer(token, out.TotalPages);
        break;
      default:
        if (!reader_.SkipValue(token)) return false;
    }
    if (!filled) return fail(key);
  }
}

std::expected<RecordResponse, Error> RecordResponseDecoder::Run() {
  constexpr std::string_view action = "DescribeZoneRecords";
  RecordResponse out;
  const Token first = reader_.Next();
  const bool filled = first == Token::Null || (first == Token::BeginObject && response(out));
  if (filled && reader_.Next() == Token::End) return out;
  // The whole document is checked before a value of the wrong kind is
  // reported: an invalid document is reported as such.
  while (!reader_.Failed() && reader_.Next() != Token::End) {
  }
  if (reader_.Failed()) return std::unexpected(invalidJson(action, reader_.Text()));
  return std::unexpected(kindError(action, failedKey_.empty() ? "(top level)" : failedKey_));
}

std::string errorText(const apicore::CallError& error) { return apicore::ErrorText(error); }

}  // namespace

std::expected<ZoneResponse, Error> ParseZoneResponse(std::string_view body) {
  constexpr std::string_view action = "DescribeZoneInfo";
  const auto parsed = json::Parse(body);
  if (!parsed) return std::unexpected(invalidJson(action, parsed.error()));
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
  return RecordResponseDecoder(body).Run();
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
