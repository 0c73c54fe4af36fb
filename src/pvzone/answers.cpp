#include "pvzone/answers.h"

#include <array>
#include <bit>
#include <cstdint>
#include <string_view>

#include "json/json.h"
#include "json/reader.h"

namespace pvzone {
namespace {

constexpr std::string_view kRecordsAction = "DescribeZoneRecords";

Error invalidJson(std::string_view action, std::string_view message) {
  return Error{std::string(action) +
               " answer could not be decoded: invalid JSON: " + std::string(message)};
}

Error kindError(std::string_view action, std::string_view key) {
  return Error{std::string(action) + " answer could not be decoded: value of \"" +
               std::string(key) + "\" has the wrong kind"};
}

// The field names of one record type, and which of them a key selects: the
// one it names exactly, else the one it names under case folding. The names
// are ASCII letters and distinct under case folding, so a key of a name's
// length selects it when each byte is that letter in either case, and a
// longer key needs the multi-byte characters that json::KeyFoldEquals knows.
template <std::size_t N>
class FieldNames {
 public:
  consteval explicit FieldNames(std::array<std::string_view, N> names) : names_(names) {
    for (std::size_t i = 0; i < N; ++i) {
      for (const char c : names[i]) {
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) throw "names are ASCII letters";
      }
      if (names[i].empty() || names[i].size() >= byLength_.size()) throw "name too long";
      byLength_[names[i].size()] |= 1u << i;
    }
  }

  // The index of the field that key selects, or -1.
  int Select(std::string_view key) const {
    const int field = SelectAscii(key);
    if (field >= 0) return field;
    bool ascii = true;
    for (const char c : key) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) return -1;
    for (std::size_t i = 0; i < N; ++i) {
      if (key.size() > names_[i].size() && json::KeyFoldEquals(key, names_[i])) {
        return static_cast<int>(i);
      }
    }
    return -1;
  }

  // The same for a key of ASCII bytes only.
  int SelectAscii(std::string_view key) const {
    if (key.size() >= byLength_.size()) return -1;
    for (unsigned candidates = byLength_[key.size()]; candidates != 0;
         candidates &= candidates - 1) {
      const int i = std::countr_zero(candidates);
      if (lettersMatch(key, names_[i])) return i;
    }
    return -1;
  }

 private:
  // key and name are of equal length; name is letters.
  static bool lettersMatch(std::string_view key, std::string_view name) {
    for (std::size_t i = 0; i < key.size(); ++i) {
      if ((key[i] | 0x20) != (name[i] | 0x20)) return false;
    }
    return true;
  }

  std::array<std::string_view, N> names_;
  std::array<unsigned, 16> byLength_{};  // bit i: names_[i] has this length
};

enum PageField { kPageNumber, kRecords, kPageSize, kTotalItems, kTotalPages };
constexpr FieldNames kPageFields(std::array<std::string_view, 5>{
    "PageNumber", "Records", "PageSize", "TotalItems", "TotalPages"});
constexpr FieldNames kRecordsFields(std::array<std::string_view, 1>{"Record"});
enum RecordField { kStatus, kValue, kRr, kRecordId, kTtl, kType, kPriority };
constexpr FieldNames kRecordFields(std::array<std::string_view, 7>{
    "Status", "Value", "Rr", "RecordId", "Ttl", "Type", "Priority"});

// The value of a JSON integer literal (an optional minus and digits, as the
// grammar allows), when it fits a signed 64-bit integer.
bool integerValue(std::string_view digits, std::int64_t& out) {
  const bool negative = !digits.empty() && digits.front() == '-';
  if (negative) digits.remove_prefix(1);
  // Nineteen digits always fit the unsigned accumulator.
  if (digits.empty() || digits.size() > 19) return false;
  std::uint64_t magnitude = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
    magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
  }
  const std::uint64_t limit = (std::uint64_t{1} << 63) - (negative ? 0 : 1);
  if (magnitude > limit) return false;
  out = static_cast<std::int64_t>(negative ? 0 - magnitude : magnitude);
  return true;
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

// A fraction or an exponent, or a number beyond 64 bits, is of the wrong
// kind.
bool RecordResponseDecoder::integer(Token first, std::int64_t& out) {
  if (first == Token::Null) return true;
  return first == Token::Number && integerValue(reader_.Text(), out);
}

bool RecordResponseDecoder::record(Record& out) {
  for (;;) {
    Token token = reader_.Next();
    if (token == Token::EndObject) return true;
    if (token != Token::Key) return false;
    const std::string_view key = reader_.KeyText();
    const int field = kRecordFields.Select(key);
    token = reader_.Next();
    bool filled = true;
    switch (field) {
      case kStatus:
        filled = text(token, out.Status);
        break;
      case kValue:
        filled = text(token, out.Value);
        break;
      case kRr:
        filled = text(token, out.Rr);
        break;
      case kRecordId:
        filled = integer(token, out.RecordId);
        break;
      case kTtl:
        filled = integer(token, out.Ttl);
        break;
      case kType:
        filled = text(token, out.Type);
        break;
      case kPriority:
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
  for (;;) {
    Token token = reader_.Next();
    if (token == Token::EndObject) return true;
    if (token != Token::Key) return false;
    // The name outlives the keys of the records, for the error text.
    const std::string key(reader_.KeyText());
    token = reader_.Next();
    if (kRecordsFields.Select(key) < 0) {
      if (!reader_.SkipValue(token)) return false;
    } else if (!recordList(token, out.Record)) {
      return fail(key);
    }
  }
}

bool RecordResponseDecoder::response(RecordResponse& out) {
  for (;;) {
    Token token = reader_.Next();
    if (token == Token::EndObject) return true;
    if (token != Token::Key) return false;
    const std::string key(reader_.KeyText());
    const int field = kPageFields.Select(key);
    token = reader_.Next();
    bool filled = true;
    switch (field) {
      case kPageNumber:
        filled = integer(token, out.PageNumber);
        break;
      case kRecords:
        // null leaves the records; an object fills them.
        filled = token == Token::Null || (token == Token::BeginObject && records(out.Records));
        break;
      case kPageSize:
        filled = integer(token, out.PageSize);
        break;
      case kTotalItems:
        filled = integer(token, out.TotalItems);
        break;
      case kTotalPages:
        filled = integer(token, out.TotalPages);
        break;
      default:
        if (!reader_.SkipValue(token)) return false;
    }
    if (!filled) return fail(key);
  }
}

std::expected<RecordResponse, Error> RecordResponseDecoder::Run() {
  RecordResponse out;
  const Token first = reader_.Next();
  const bool filled = first == Token::Null || (first == Token::BeginObject && response(out));
  if (filled && reader_.Next() == Token::End) return out;
  // The whole document is checked before a value of the wrong kind is
  // reported: an invalid document is reported as such.
  while (!reader_.Failed() && reader_.Next() != Token::End) {
  }
  if (reader_.Failed()) return std::unexpected(invalidJson(kRecordsAction, reader_.Text()));
  return std::unexpected(
      kindError(kRecordsAction, failedKey_.empty() ? "(top level)" : failedKey_));
}

// Decodes an answer in the form the service writes: no blanks between the
// tokens, strings (keys among them) without escapes or non-ASCII bytes, integers where
// integers are expected, scalars under the keys that are skipped, the record
// list once. Anything else, valid or not, makes it give up, and the answer
// is decoded by RecordResponseDecoder, which knows every rule and every
// error text. Where it does not give up, both reach the same records: it
// reads only valid JSON, and fills as the binding rules say.
class PlainAnswerDecoder {
 public:
  explicit PlainAnswerDecoder(std::string_view body)
      : body_(body), p_(body.data()), end_(body.data() + body.size()) {}

  // Fills out and returns true when the whole body is valid JSON in that
  // form; false leaves out partly filled.
  bool Run(RecordResponse& out);

 private:
  bool take(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::string_view(p_, word.size()) != word) {
      return false;
    }
    p_ += word.size();
    return true;
  }
  bool digit() const { return p_ != end_ && *p_ >= '0' && *p_ <= '9'; }
  bool digits() {
    if (!digit()) return false;
    while (digit()) ++p_;
    return true;
  }

  bool string(std::string_view& out);
  bool integer(std::int64_t& out);
  bool text(std::string& out);
  bool number();
  bool skipScalar();
  template <class Member>
  bool object(Member member);
  bool recordList(std::vector<Record>& out);
  bool record(Record& out);

  std::string_view body_;
  const char* p_;
  const char* end_;
  bool seenRecordList_ = false;
};

bool PlainAnswerDecoder::string(std::string_view& out) {
  if (!take('"')) return false;
  const auto start = static_cast<std::size_t>(p_ - body_.data());
  const std::size_t end = json::PlainRunEnd(body_, start);
  if (end >= body_.size() || body_[end] != '"') return false;
  out = body_.substr(start, end - start);
  p_ = body_.data() + end + 1;
  return true;
}

// A number, checked by the grammar and skipped.
bool PlainAnswerDecoder::number() {
  take('-');
  if (take('0')) {
    if (digit()) return false;
  } else if (!digits()) {
    return false;
  }
  if (take('.') && !digits()) return false;
  if (take('e') || take('E')) {
    if (!take('+')) take('-');
    if (!digits()) return false;
  }
  return true;
}

bool PlainAnswerDecoder::integer(std::int64_t& out) {
  if (literal("null")) return true;
  const char* start = p_;
  take('-');
  if (take('0')) {
    if (digit()) return false;
  } else if (!digits()) {
    return false;
  }
  if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
  return integerValue(std::string_view(start, static_cast<std::size_t>(p_ - start)), out);
}

bool PlainAnswerDecoder::text(std::string& out) {
  if (literal("null")) return true;
  std::string_view value;
  if (!string(value)) return false;
  out.assign(value);
  return true;
}

bool PlainAnswerDecoder::skipScalar() {
  if (p_ == end_) return false;
  std::string_view ignored;
  switch (*p_) {
    case '"':
      return string(ignored);
    case 't':
      return literal("true");
    case 'f':
      return literal("false");
    case 'n':
      return literal("null");
    default:
      return number();
  }
}

// The members of an object, from its opening brace: member(key) reads the
// value of each.
template <class Member>
bool PlainAnswerDecoder::object(Member member) {
  if (!take('{')) return false;
  if (take('}')) return true;
  for (;;) {
    std::string_view key;
    if (!string(key) || !take(':') || !member(key)) return false;
    if (take('}')) return true;
    if (!take(',')) return false;
  }
}

bool PlainAnswerDecoder::record(Record& out) {
  return object([&](std::string_view key) {
    switch (kRecordFields.SelectAscii(key)) {
      case kStatus:
        return text(out.Status);
      case kValue:
        return text(out.Value);
      case kRr:
        return text(out.Rr);
      case kRecordId:
        return integer(out.RecordId);
      case kTtl:
        return integer(out.Ttl);
      case kType:
        return text(out.Type);
      case kPriority:
        return integer(out.Priority);
      default:
        return skipScalar();
    }
  });
}

bool PlainAnswerDecoder::recordList(std::vector<Record>& out) {
  // A second list would update the first one element by element.
  if (seenRecordList_ || !take('[')) return false;
  seenRecordList_ = true;
  if (take(']')) return true;
  for (;;) {
    if (!record(out.emplace_back())) return false;
    if (take(']')) return true;
    if (!take(',')) return false;
  }
}

bool PlainAnswerDecoder::Run(RecordResponse& out) {
  const bool filled = object([&](std::string_view key) {
    switch (kPageFields.SelectAscii(key)) {
      case kPageNumber:
        return integer(out.PageNumber);
      case kRecords:
        return object([&](std::string_view inner) {
          return kRecordsFields.SelectAscii(inner) == 0 ? recordList(out.Records.Record)
                                                        : skipScalar();
        });
      case kPageSize:
        return integer(out.PageSize);
      case kTotalItems:
        return integer(out.TotalItems);
      case kTotalPages:
        return integer(out.TotalPages);
      default:
        return skipScalar();
    }
  });
  return filled && p_ == end_;
}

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
  RecordResponse out;
  if (PlainAnswerDecoder(body).Run(out)) return out;
  return RecordResponseDecoder(body).Run();
}

}  // namespace pvzone
