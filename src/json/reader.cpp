#include "json/reader.h"

#include "json/json.h"

namespace json {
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

}  // namespace

Reader::Token Reader::fail(std::string_view what) {
  error_.assign(what);
  error_ += " at offset ";
  error_ += std::to_string(pos_);
  text_ = error_;
  state_ = State::Failed;
  return Token::Error;
}

void Reader::skipSpace() {
  // Answers come without blanks between their tokens: one test settles that.
  while (pos_ < doc_.size() && static_cast<unsigned char>(doc_[pos_]) <= ' ' &&
         isSpace(static_cast<unsigned char>(doc_[pos_]))) {
    ++pos_;
  }
}

bool Reader::literal(std::string_view word) {
  if (doc_.substr(pos_, word.size()) != word) return false;
  pos_ += word.size();
  return true;
}

bool Reader::number() {
  const std::size_t start = pos_;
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
  text_ = doc_.substr(start, pos_ - start);
  return true;
}

bool Reader::readHex4(std::size_t at, char32_t& out) const {
  if (at + 4 > doc_.size()) return false;
  char32_t v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const int d = hexDigit(static_cast<unsigned char>(doc_[at + k]));
    if (d < 0) return false;
    v = v * 16 + static_cast<char32_t>(d);
  }
  out = v;
  return true;
}

// Reads a string from its opening quote. Most strings are a plain slice of
// the document and are given as such; the others are decoded into scratch.
bool Reader::string(std::string_view& out, std::string& scratch) {
  ++pos_;  // opening quote
  const std::size_t run = PlainRunEnd(doc_, pos_);
  if (run < doc_.size() && doc_[run] == '"') {
    out = doc_.substr(pos_, run - pos_);
    pos_ = run + 1;
    return true;
  }
  return decodeString(run, out, scratch);
}

// The rest of string() for a string that needs decoding; run is the end of
// its first plain run.
bool Reader::decodeString(std::size_t run, std::string_view& out, std::string& scratch) {
  scratch.clear();
  for (;;) {
    // Copy the plain run up to the next quote, backslash, control or
    // non-ASCII byte in one go.
    run = PlainRunEnd(doc_, run);
    scratch.append(doc_.substr(pos_, run - pos_));
    pos_ = run;
    if (pos_ >= doc_.size()) {
      fail("unterminated string");
      return false;
    }
    const auto c = static_cast<unsigned char>(doc_[pos_]);
    if (c == '"') {
      ++pos_;
      out = scratch;
      return true;
    }
    if (c < 0x20) {
      fail("control character in string");
      return false;
    }
    if (c >= 0x80) {
      const std::size_t len = validUtf8Length(doc_, pos_);
      if (len == 0) {
        appendUtf8(scratch, kReplacement);
        ++pos_;
      } else {
        scratch.append(doc_.substr(pos_, len));
        pos_ += len;
      }
      run = pos_;
      continue;
    }
    // Backslash escape.
    if (pos_ + 1 >= doc_.size()) {
      fail("unterminated string");
      return false;
    }
    char plain = 0;
    switch (doc_[pos_ + 1]) {
      case '"':
        plain = '"';
        break;
      case '\\':
        plain = '\\';
        break;
      case '/':
        plain = '/';
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u':
        break;
      default:
        fail("invalid escape in string");
        return false;
    }
    if (plain != 0) {
      scratch.push_back(plain);
      pos_ += 2;
      run = pos_;
      continue;
    }
    char32_t cp = 0;
    if (!readHex4(pos_ + 2, cp)) {
      fail("invalid \\u escape in string");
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
    appendUtf8(scratch, cp);
    run = pos_;
  }
}

Reader::Token Reader::value() {
  if (pos_ >= doc_.size()) return fail("unexpected end of input");
  const char c = doc_[pos_];
  if (c == '{' || c == '[') {
    if (open_.size() >= static_cast<std::size_t>(kMaxDepth)) return fail("nesting too deep");
    ++pos_;
    open_.push_back(c);
    state_ = c == '{' ? State::ObjectStart : State::ArrayStart;
    return c == '{' ? Token::BeginObject : Token::BeginArray;
  }
  state_ = State::AfterValue;
  if (c == '"') return string(text_, textScratch_) ? Token::String : Token::Error;
  if (c == '-' || (c >= '0' && c <= '9')) {
    return number() ? Token::Number : fail("invalid number");
  }
  if (literal("true")) return Token::True;
  if (literal("false")) return Token::False;
  if (literal("null")) return Token::Null;
  return fail("unexpected character");
}

Reader::Token Reader::key() {
  if (pos_ >= doc_.size() || doc_[pos_] != '"') return fail("expected object key");
  if (!string(key_, keyScratch_)) return Token::Error;
  skipSpace();
  if (pos_ >= doc_.size() || doc_[pos_] != ':') return fail("expected ':'");
  ++pos_;
  state_ = State::Value;
  text_ = key_;
  return Token::Key;
}

Reader::Token Reader::close() {
  ++pos_;
  const bool object = open_.back() == '{';
  open_.pop_back();
  state_ = State::AfterValue;
  return object ? Token::EndObject : Token::EndArray;
}

Reader::Token Reader::Next() {
  for (;;) {
    skipSpace();
    switch (state_) {
      case State::Done:
        return Token::End;
      case State::Failed:
        return Token::Error;
      case State::Value:
        return value();
      case State::ObjectStart:
        if (pos_ < doc_.size() && doc_[pos_] == '}') return close();
        return key();
      case State::ArrayStart:
        if (pos_ < doc_.size() && doc_[pos_] == ']') return close();
        state_ = State::Value;
        continue;
      case State::AfterValue:
        break;
    }
    if (open_.empty()) {
      if (pos_ != doc_.size()) return fail("data after the value");
      state_ = State::Done;
      return Token::End;
    }
    if (pos_ >= doc_.size()) return fail("unexpected end of input");
    const bool object = open_.back() == '{';
    const char c = doc_[pos_];
    if (c == ',') {
      ++pos_;
      if (object) {
        skipSpace();
        return key();
      }
      state_ = State::Value;
      continue;
    }
    if (c == (object ? '}' : ']')) return close();
    return fail(object ? "expected ',' or '}'" : "expected ',' or ']'");
  }
}

bool Reader::SkipValue(Token first) {
  if (first == Token::Error) return false;
  if (first != Token::BeginObject && first != Token::BeginArray) return true;
  const std::size_t depth = open_.size() - 1;
  for (;;) {
    const Token token = Next();
    if (token == Token::Error) return false;
    if ((token == Token::EndObject || token == Token::EndArray) && open_.size() == depth) {
      return true;
    }
  }
}

}  // namespace json
