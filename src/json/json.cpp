#include "json/json.h"

#include <charconv>
#include <cstring>

namespace json {

Value::~Value() = default;

namespace {

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hexDigit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

constexpr char32_t kReplacement = 0xFFFD;

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are
// no valid encoding (overlong forms, surrogates and values past U+10FFFF
// included).
std::size_t validUtf8Length(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = at(i);
  std::size_t n = s.size() - i;
  if (c >= 0xC2 && c <= 0xDF) {
    return n >= 2 && (at(i + 1) & 0xC0) == 0x80 ? 2 : 0;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3) return 0;
    unsigned char c1 = at(i + 1);
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    if (c1 < lo || c1 > hi || (at(i + 2) & 0xC0) != 0x80) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4) return 0;
    unsigned char c1 = at(i + 1);
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    if (c1 < lo || c1 > hi || (at(i + 2) & 0xC0) != 0x80 || (at(i + 3) & 0xC0) != 0x80) return 0;
    return 4;
  }
  return 0;
}

class Parser {
 public:
  explicit Parser(std::string_view doc) : doc_(doc) {}

  std::expected<Value, std::string> Run();

 private:
  struct Frame {
    Value value;
    std::string key;  // member name awaiting its value (objects only)
  };

  std::string fail(std::string_view what) const {
    return std::string(what) + " at offset " + std::to_string(pos_);
  }
  void skipSpace() {
    while (pos_ < doc_.size() && isSpace(static_cast<unsigned char>(doc_[pos_]))) ++pos_;
  }
  bool literal(std::string_view word) {
    if (doc_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }
  bool number(std::string& out);
  bool string(std::string& out, std::string& error);
  bool readHex4(std::size_t at, char32_t& out) const;

  std::string_view doc_;
  std::size_t pos_ = 0;
};

bool Parser::number(std::string& out) {
  std::size_t start = pos_;
  auto digit = [&] { return pos_ < doc_.size() && doc_[pos_] >= '0' && doc_[pos_] <= '9'; };
  if (pos_ < doc_.size() && doc_[pos_] == '-') ++pos_;
  if (!digit()) return false;
  if (doc_[pos_] == '0') {
    ++pos_;
  } else {
    while (digit()) ++pos_;
  }
  if (pos_ < doc_.size() && doc_[pos_] == '.') {
    ++pos_;
    if (!digit()) return false;
    while (digit()) ++pos_;
  }
  if (pos_ < doc_.size() && (doc_[pos_] == 'e' || doc_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < doc_.size() && (doc_[pos_] == '+' || doc_[pos_] == '-')) ++pos_;
    if (!digit()) return false;
    while (digit()) ++pos_;
  }
  out.assign(doc_.substr(start, pos_ - start));
  return true;
}

bool Parser::readHex4(std::size_t at, char32_t& out) const {
  if (at + 4 > doc_.size()) return false;
  char32_t v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    int d = hexDigit(static_cast<unsigned char>(doc_[at + k]));
    if (d < 0) return false;
    v = v * 16 + static_cast<char32_t>(d);
  }
  out = v;
  return true;
}

// Reads a string starting at the opening quote.
bool Parser::string(std::string& out, std::string& error) {
  ++pos_;  // opening quote
  out.clear();
  for (;;) {
    // Copy the plain run up to the next quote, backslash, control or
    // non-ASCII byte in one go.
    std::size_t run = pos_;
    while (run < doc_.size()) {
      unsigned char c = static_cast<unsigned char>(doc_[run]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++run;
    }
    out.append(doc_.substr(pos_, run - pos_));
    pos_ = run;
    if (pos_ >= doc_.size()) {
      error = fail("unterminated string");
      return false;
    }
    unsigned char c = static_cast<unsigned char>(doc_[pos_]);
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c < 0x20) {
      error = fail("control character in string");
      return false;
    }
    if (c >= 0x80) {
      std::size_t len = validUtf8Length(doc_, pos_);
      if (len == 0) {
        appendUtf8(out, kReplacement);
        ++pos_;
      } else {
        out.append(doc_.substr(pos_, len));
        pos_ += len;
      }
      continue;
    }
    // Backslash escape.
    if (pos_ + 1 >= doc_.size()) {
      error = fail("unterminated string");
      return false;
    }
    char e = doc_[pos_ + 1];
    switch (e) {
      case '"': out.push_back('"'); pos_ += 2; continue;
      case '\\': out.push_back('\\'); pos_ += 2; continue;
      case '/': out.push_back('/'); pos_ += 2; continue;
      case 'b': out.push_back('\b'); pos_ += 2; continue;
      case 'f': out.push_back('\f'); pos_ += 2; continue;
      case 'n': out.push_back('\n'); pos_ += 2; continue;
      case 'r': out.push_back('\r'); pos_ += 2; continue;
      case 't': out.push_back('\t'); pos_ += 2; continue;
      case 'u': break;
      default:
        error = fail("invalid escape in string");
        return false;
    }
    char32_t cp = 0;
    if (!readHex4(pos_ + 2, cp)) {
      error = fail("invalid \\u escape in string");
      return false;
    }
    pos_ += 6;
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      // A high surrogate followed by a low one forms one character; any
      // other surrogate stands alone and becomes U+FFFD.
      char32_t low = 0;
      if (cp <= 0xDBFF && pos_ + 1 < doc_.size() && doc_[pos_] == '\\' && doc_[pos_ + 1] == 'u' &&
          readHex4(pos_ + 2, low) && low >= 0xDC00 && low <= 0xDFFF) {
        pos_ += 6;
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      } else {
        cp = kReplacement;
      }
    }
    appendUtf8(out, cp);
  }
}

std::expected<Value, std::string> Parser::Run() {
  std::vector<Frame> stack;
  std::string error;
  Value done;  // the finished top-level value
  bool haveDone = false;

  // Places a finished value into the enclosing container, or as the result.
  auto place = [&](Value&& v) {
    if (stack.empty()) {
      done = std::move(v);
      haveDone = true;
      return;
    }
    Frame& top = stack.back();
    if (top.value.kind == Value::Kind::Array) {
      top.value.items.push_back(std::move(v));
    } else {
      top.value.members.emplace_back(std::move(top.key), std::move(v));
      top.key.clear();
    }
  };

  // Parses one value; containers push a frame and return to the loop.
  enum class State { Value, AfterValue };
  State state = State::Value;
  for (;;) {
    skipSpace();
    if (state == State::Value) {
      if (pos_ >= doc_.size()) return std::unexpected(fail("unexpected end of input"));
      char c = doc_[pos_];
      if (c == '{' || c == '[') {
        if (stack.size() >= static_cast<std::size_t>(kMaxDepth)) {
          return std::unexpected(fail("nesting too deep"));
        }
        ++pos_;
        Frame f;
        f.value.kind = c == '{' ? Value::Kind::Object : Value::Kind::Array;
        // Records of the service's answers have about eight members; room for
        // them up front spares moving members each time the vector grows.
        if (c == '{') f.value.members.reserve(8);
        stack.push_back(std::move(f));
        skipSpace();
        char close = c == '{' ? '}' : ']';
        if (pos_ < doc_.size() && doc_[pos_] == close) {
          ++pos_;
          Value v = std::move(stack.back().value);
          stack.pop_back();
          place(std::move(v));
          state = State::AfterValue;
          continue;
        }
        if (c == '{') {
          if (pos_ >= doc_.size() || doc_[pos_] != '"') return std::unexpected(fail("expected object key"));
          if (!string(stack.back().key, error)) return std::unexpected(error);
          skipSpace();
          if (pos_ >= doc_.size() || doc_[pos_] != ':') return std::unexpected(fail("expected ':'"));
          ++pos_;
        }
        continue;  // state stays Value
      }
      Value v;
      if (c == '"') {
        v.kind = Value::Kind::String;
        if (!string(v.text, error)) return std::unexpected(error);
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        v.kind = Value::Kind::Number;
        if (!number(v.text)) return std::unexpected(fail("invalid number"));
      } else if (literal("true")) {
        v.kind = Value::Kind::True;
      } else if (literal("false")) {
        v.kind = Value::Kind::False;
      } else if (literal("null")) {
        v.kind = Value::Kind::Null;
      } else {
        return std::unexpected(fail("unexpected character"));
      }
      place(std::move(v));
      state = State::AfterValue;
      continue;
    }

    // After a value: the end of the document, or a separator or closer.
    if (stack.empty()) {
      if (pos_ != doc_.size()) return std::unexpected(fail("data after the value"));
      if (!haveDone) return std::unexpected(fail("no value"));
      return done;
    }
    if (pos_ >= doc_.size()) return std::unexpected(fail("unexpected end of input"));
    Frame& top = stack.back();
    bool isObject = top.value.kind == Value::Kind::Object;
    char c = doc_[pos_];
    if (c == ',') {
      ++pos_;
      if (isObject) {
        skipSpace();
        if (pos_ >= doc_.size() || doc_[pos_] != '"') return std::unexpected(fail("expected object key"));
        if (!string(top.key, error)) return std::unexpected(error);
        skipSpace();
        if (pos_ >= doc_.size() || doc_[pos_] != ':') return std::unexpected(fail("expected ':'"));
        ++pos_;
      }
      state = State::Value;
      continue;
    }
    if (c == (isObject ? '}' : ']')) {
      ++pos_;
      Value v = std::move(top.value);
      stack.pop_back();
      place(std::move(v));
      continue;  // state stays AfterValue
    }
    return std::unexpected(fail(isObject ? "expected ',' or '}'" : "expected ',' or ']'"));
  }
}

// Whether the key, read from position i, continues with a character that
// folds to the ASCII letter f; advances i past it.
bool foldStep(std::string_view key, std::size_t& i, char f) {
  unsigned char c = static_cast<unsigned char>(key[i]);
  char lf = static_cast<char>(f | 0x20);
  bool letter = lf >= 'a' && lf <= 'z';
  if (c < 0x80) {
    bool same = letter ? static_cast<char>(c | 0x20) == lf && ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')
                       : static_cast<char>(c) == f;
    if (same) ++i;
    return same;
  }
  // The Kelvin sign folds to k and the long s to s.
  if (lf == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {
    i += 3;
    return true;
  }
  if (lf == 's' && key.substr(i, 2) == "\xC5\xBF") {
    i += 2;
    return true;
  }
  return false;
}

}  // namespace

std::expected<Value, std::string> Parse(std::string_view document) {
  return Parser(document).Run();
}

const Value* Find(const Value& value, std::string_view key) {
  if (value.kind != Value::Kind::Object) return nullptr;
  for (auto it = value.members.rbegin(); it != value.members.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

bool KeyFoldEquals(std::string_view key, std::string_view field) {
  // A folded character takes one to three bytes of the key.
  if (key.size() < field.size() || key.size() > 3 * field.size()) return false;
  std::size_t i = 0;
  for (char f : field) {
    if (i >= key.size() || !foldStep(key, i, f)) return false;
  }
  return i == key.size();
}

bool BindObject(const Value& value, std::span<const Field> fields, std::string* failedKey) {
  if (value.kind == Value::Kind::Null) return true;
  if (value.kind != Value::Kind::Object) return false;
  for (const auto& [key, member] : value.members) {
    const Field* chosen = nullptr;
    for (const Field& f : fields) {
      if (f.name == key) {
        chosen = &f;
        break;
      }
    }
    if (chosen == nullptr) {
      for (const Field& f : fields) {
        if (KeyFoldEquals(key, f.name)) {
          chosen = &f;
          break;
        }
      }
    }
    if (chosen == nullptr) continue;
    if (!chosen->fill(member)) {
      if (failedKey != nullptr && failedKey->empty()) *failedKey = key;
      return false;
    }
  }
  return true;
}

bool FillText(const Value& value, std::string& out) {
  if (value.kind == Value::Kind::Null) return true;
  if (value.kind != Value::Kind::String) return false;
  out = value.text;
  return true;
}

bool FillInt(const Value& value, std::int64_t& out) {
  if (value.kind == Value::Kind::Null) return true;
  if (value.kind != Value::Kind::Number) return false;
  const std::string& t = value.text;
  if (t.find_first_of(".eE") != std::string::npos) return false;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size()) return false;
  out = v;
  return true;
}

}  // namespace json
