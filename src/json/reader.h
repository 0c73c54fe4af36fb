// A pull reader of one JSON document (RFC 8259): its tokens in document
// order, the whole grammar checked on the way. Parse builds its tree from
// these tokens; a decoder that fills its records as the tokens come needs no
// tree at all.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace json {

class Reader {
 public:
  enum class Token : unsigned char {
    BeginObject,
    EndObject,
    BeginArray,
    EndArray,
    Key,  // a member's name; its value comes next
    String,
    Number,
    True,
    False,
    Null,
    End,    // the document is complete, with nothing after its value
    Error,  // the document is no valid JSON; Text() says what and where
  };

  explicit Reader(std::string_view document) : doc_(document) {}

  // The next token; after End or Error the same token again.
  Token Next();

  // Text of the latest token: a String with its escapes resolved, invalid
  // UTF-8 bytes and unpaired surrogate escapes replaced by U+FFFD; a Number's
  // literal; an Error's message with the offset where it was found. Valid
  // until the next call of Next.
  std::string_view Text() const { return text_; }

  // Name of the latest Key, decoded like a String. Valid until the next Key.
  std::string_view KeyText() const { return key_; }

  // Reads to the end of the value that first began (nothing for a scalar).
  // False when the document turns out invalid.
  bool SkipValue(Token first);

  // Whether the reader met a grammar error.
  bool Failed() const { return state_ == State::Failed; }

 private:
  enum class State : unsigned char { Value, AfterValue, ObjectStart, ArrayStart, Done, Failed };

  Token fail(std::string_view what);
  Token value();
  Token key();
  Token close();
  void skipSpace();
  bool literal(std::string_view word);
  bool number();
  bool string(std::string_view& out, std::string& scratch);
  bool readHex4(std::size_t at, char32_t& out) const;

  std::string_view doc_;
  std::size_t pos_ = 0;
  State state_ = State::Value;
  std::vector<char> open_;  // '{' or '[' for each open container
  std::string_view text_;
  std::string_view key_;
  std::string textScratch_;  // text of a string that is no plain slice of the document
  std::string keyScratch_;
  std::string error_;
};

}  // namespace json
