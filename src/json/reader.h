// A pull reader of one JSON document (RFC 8259): its tokens in document
// order, the whole grammar checked on the way. Parse builds its tree from
// these tokens; a decoder that fills its records as the tokens come needs no
// tree at all.
#pragma once

#include <bit>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace json {

// The end of the run of string bytes that stand for themselves, from s[i]:
// the first quote, backslash, control or non-ASCII byte, or the end of s.
// Looks at sixteen bytes at a time where it can; strings are most of an
// answer.
[[gnu::always_inline]] inline std::size_t PlainRunEnd(std::string_view s, std::size_t i) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(' ');
  for (; i + 16 <= s.size(); i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    // As signed bytes, the control and the non-ASCII bytes are all below ' '.
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
                     _mm_cmplt_epi8(bytes, space));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(special));
    if (mask != 0) return i + static_cast<std::size_t>(std::countr_zero(mask));
  }
#endif
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
    ++i;
  }
  return i;
}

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
  [[gnu::noinline]] bool decodeString(std::size_t run, std::string_view& out, std::string& scratch);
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
