#include "generator/master_reader.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

#include "generator/master_reader_check.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace generator {
namespace {

constexpr std::string_view kDoubleOpen = "double (";
constexpr std::string_view kUnexpectedClose = "unexpected )";
constexpr std::string_view kTrailingBytes = "could not tokenize whole file";
constexpr std::string_view kMissingType = "missing type";
constexpr std::string_view kTwoClasses = "two classes specified";
constexpr std::string_view kDoubleTtl = "double TTL";
constexpr std::string_view kInvalidItem = "invalid type/class/ttl";
// Faults of the text that no other reader of the format words for us.
constexpr std::string_view kUnterminatedQuote = "unterminated quoted value";
constexpr std::string_view kShortDecimalEscape = "incomplete \\DDD escape";
constexpr std::string_view kDanglingBackslash = "backslash at end of word";

constexpr std::string_view kTypeNames[] = {
    "A",     "NS",   "MD",     "MF",    "CNAME",    "SOA",        "MB",    "MG",     "MR",
    "NULL",  "WKS",  "PTR",    "HINFO", "MINFO",    "MX",         "TXT",   "RP",     "AFSDB",
    "X25",   "ISDN", "RT",     "NSAP",  "NSAP-PTR", "SIG",        "KEY",   "PX",     "GPOS",
    "AAAA",  "LOC",  "NXT",    "EID",   "NIMLOC",   "SRV",        "ATMA",  "NAPTR",  "KX",
    "CERT",  "A6",   "DNAME",  "SINK",  "OPT",      "APL",        "DS",    "SSHFP",  "IPSECKEY",
    "RRSIG", "NSEC", "DNSKEY", "DHCID", "NSEC3",    "NSEC3PARAM", "TLSA",  "SMIMEA", "HIP",
    "NINFO", "RKEY", "TALINK", "CDS",   "CDNSKEY",  "OPENPGPKEY", "CSYNC", "SPF",    "UINFO",
    "UID",   "GID",  "UNSPEC", "NID",   "L32",      "L64",        "LP",    "EUI48",  "EUI64",
    "TKEY",  "TSIG", "IXFR",   "AXFR",  "MAILB",    "MAILA",      "URI",   "CAA",    "AVC",
    "TA",    "DLV",
};
static_assert(std::size(kTypeNames) == 83);

// Set of the type names, built at compile time: the type search runs on
// every line of a file of a million lines. A name of up to eight bytes is
// looked up as one integer; the two longer names are compared directly.
class TypeNameSet {
 public:
  constexpr TypeNameSet() {
    for (std::string_view name : kTypeNames) {
      if (name.size() > 8) continue;
      std::uint64_t key = pack(name);
      std::size_t slot = hash(key);
      while (keys_[slot] != 0) slot = (slot + 1) % kSlots;
      keys_[slot] = key;
      sizes_[slot] = static_cast<std::uint8_t>(name.size());
    }
  }

  constexpr bool contains(std::string_view text) const {
    if (text.empty()) return false;
    if (text.size() > 8) return text == "NSEC3PARAM" || text == "OPENPGPKEY";
    std::uint64_t key = pack(text);
    for (std::size_t slot = hash(key);; slot = (slot + 1) % kSlots) {
      if (keys_[slot] == 0) return false;
      if (keys_[slot] == key && sizes_[slot] == text.size()) return true;
    }
  }

 private:
  static constexpr std::size_t kSlots = 256;

  static constexpr std::uint64_t pack(std::string_view s) {
    std::uint64_t key = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      key |= std::uint64_t{static_cast<unsigned char>(s[i])} << (8 * i);
    }
    return key;
  }

  static constexpr std::size_t hash(std::uint64_t key) {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 56);
  }

  std::array<std::uint64_t, kSlots> keys_{};
  std::array<std::uint8_t, kSlots> sizes_{};
};

constexpr TypeNameSet kTypes;
static_assert(kTypes.contains("A") && kTypes.contains("NSAP-PTR") && kTypes.contains("OPENPGPKEY"));
static_assert(!kTypes.contains("a") && !kTypes.contains("AAAAA") &&
              !kTypes.contains("NSEC3PARAMS"));

bool isClassName(std::string_view text) {
  return text.size() == 2 && (text == "IN" || text == "HS" || text == "CH");
}

bool isControlWord(std::string_view text) {
  return !text.empty() && text[0] == '$' &&
         (text == "$INCLUDE" || text == "$ORIGIN" || text == "$TTL");
}

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// What a byte does where a token begins.
enum Start : std::uint8_t { kWord, kBlank, kLineEnd, kComment, kOpen, kClose, kQuote, kNul };

// What a byte does inside a word.
enum Inside : std::uint8_t { kGoesOn, kEndsWord, kBackslash };

constexpr std::array<Start, 256> kStartTable = [] {
  std::array<Start, 256> t{};
  t[' '] = t['\t'] = kBlank;
  t['\r'] = t['\n'] = kLineEnd;
  t[';'] = kComment;
  t['('] = kOpen;
  t[')'] = kClose;
  t['"'] = kQuote;
  t[0] = kNul;
  return t;
}();

constexpr std::array<Inside, 256> kWordTable = [] {
  std::array<Inside, 256> t{};
  t[' '] = t['\t'] = t['\r'] = t['\n'] = t[';'] = t[0] = kEndsWord;
  t['\\'] = kBackslash;
  return t;
}();

// Bytes that the short cut for plain lines leaves to the full token rules:
// line ends, and every byte that can begin or change a token other than a
// word or a blank.
constexpr std::array<bool, 256> kStopTable = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : {'\n', '\r', '(', ')', '"', ';', '\\', '\0'}) t[c] = true;
  return t;
}();

// Stop bytes that end a word; the others ('(', ')', '"', '\\') belong to a
// word they stand in.
bool endsWord(unsigned char c) { return c == '\n' || c == '\r' || c == ';' || c == 0; }

bool isBlank(unsigned char c) { return c == ' ' || c == '\t'; }

#if defined(__SSE2__)
__m128i stopBytes(__m128i v) {
  const __m128i one = _mm_set1_epi8(1);
  __m128i hit =
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\r')));
  // '(' | 1 is ')'.
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_or_si128(v, one), _mm_set1_epi8(')')));
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8(';')));
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  return _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_setzero_si128()));
}

__m128i blankBytes(__m128i v) {
  return _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')),
                      _mm_cmpeq_epi8(v, _mm_set1_epi8('\t')));
}
#endif

// First stop byte in [p, end), or end.
const unsigned char* findStop(const unsigned char* p, const unsigned char* end) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    if (int bits = _mm_movemask_epi8(stopBytes(v))) {
      return p + std::countr_zero(static_cast<unsigned>(bits));
    }
    p += 16;
  }
#endif
  while (p < end && !kStopTable[*p]) ++p;
  return p;
}

// First blank in [p, stop), or stop; bytes up to end may be looked at.
const unsigned char* findBlank(const unsigned char* p, const unsigned char* stop,
                               const unsigned char* end) {
#if defined(__SSE2__)
  while (p < stop && end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    if (int bits = _mm_movemask_epi8(blankBytes(v))) {
      return std::min(p + std::countr_zero(static_cast<unsigned>(bits)), stop);
    }
    p += 16;
  }
  if (p > stop) return stop;
#endif
  while (p < stop && !isBlank(*p)) ++p;
  return p;
}

// Resolves the escapes of raw into out: \X stands for X, \DDD for the byte
// DDD (low eight bits). Returns the fault of a malformed escape, else empty.
std::string_view resolveEscapes(std::string_view raw, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < raw.size();) {
    char c = raw[i];
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 == raw.size()) return kDanglingBackslash;
    auto next = static_cast<unsigned char>(raw[i + 1]);
    if (!isDigit(next)) {
      out.push_back(static_cast<char>(next));
      i += 2;
      continue;
    }
    if (i + 3 >= raw.size() || !isDigit(static_cast<unsigned char>(raw[i + 2])) ||
        !isDigit(static_cast<unsigned char>(raw[i + 3]))) {
      return kShortDecimalEscape;
    }
    unsigned value = (next - '0') * 100u + (raw[i + 2] - '0') * 10u + (raw[i + 3] - '0');
    out.push_back(static_cast<char>(value & 0xFFu));
    i += 4;
  }
  return {};
}

// One pass over the text: tokens are cut and handed on as they come, the
// state of the current entry is kept, and nothing is allocated per token.
//
// The fast reading pulls the text from its source into a buffer of a fixed
// size, a window at a time. A word or quoted value that the buffer's end
// cuts is kept (moved to the buffer's start) and read on after the next
// pull; every other token is simply continued. The buffer grows only when
// one token fills it whole. The plain reading looks at a text in memory
// directly, with the full token rules alone.
class Reader {
 public:
  Reader(TextSource& source, std::size_t window)
      : source_(&source),
        window_(std::max<std::size_t>(window, 1)),
        capacity_(window_),
        buffer_(std::make_unique_for_overwrite<unsigned char[]>(capacity_)),
        p_(buffer_.get()),
        end_(p_),
        limit_(p_),
        shortCuts_(true) {}

  explicit Reader(std::string_view text)
      : p_(reinterpret_cast<const unsigned char*>(text.data())),
        end_(p_ + text.size()),
        limit_(end_),
        shortCuts_(false),
        atEnd_(true) {}

  MasterText run() {
    std::string_view fault = scan();
    // Whatever was found after a failed read was found in a cut text.
    result_.sourceFailed = failed_;
    result_.error = failed_ ? std::string_view() : fault;
    if (failed_ || !fault.empty()) {
      result_.hasSoa = false;
      result_.soaValueCount = 0;
      result_.soaValues.clear();
    }
    return std::move(result_);
  }

 private:
  // Where the current entry stands in its type search.
  enum class Phase { kEmpty, kTypeSearch, kValues, kControl, kFaulted };

  // Pulls more of the text into the buffer after end_, keeping the bytes
  // from keep on (a token not yet complete): they move to the buffer's
  // start, and keep and p_ move with them. False, with nothing added, at
  // the end of the text or when the source fails.
  bool more(const unsigned char*& keep) {
    if (atEnd_) return false;
    auto kept = static_cast<std::size_t>(end_ - keep);
    auto at = static_cast<std::size_t>(p_ - keep);
    if (kept == capacity_) {
      // One token fills the whole buffer: make room for the rest of it.
      std::size_t capacity = capacity_ * 2;
      auto buffer = std::make_unique_for_overwrite<unsigned char[]>(capacity);
      std::memcpy(buffer.get(), keep, kept);
      buffer_ = std::move(buffer);
      capacity_ = capacity;
    } else if (end_ > keep && keep != buffer_.get()) {
      std::memmove(buffer_.get(), keep, static_cast<std::size_t>(end_ - keep));
    }
    unsigned char* base = buffer_.get();
    keep = base;
    p_ = base + at;
    end_ = base + kept;
    std::ptrdiff_t n = source_->Read(reinterpret_cast<char*>(base + kept),
                                     std::min(capacity_ - kept, window_));
    if (n <= 0) {
      atEnd_ = true;
      failed_ = n < 0;
      limit_ = end_;
      return false;
    }
    end_ += n;
    // The short cut runs up to the last line end in the buffer, so that it
    // never meets the buffer's end inside a line.
    const unsigned char* q = end_;
    while (q > p_ && q[-1] != '\n' && q[-1] != '\r') --q;
    limit_ = q;
    return true;
  }

  // Pulls more text where no token is left unfinished.
  bool more() {
    const unsigned char* keep = p_;
    return more(keep);
  }

  std::string_view scan() {
    while (p_ < end_ || more()) {
      std::string_view fault;
      if (shortCuts_ && lineStart_ && !inGroup_ && p_ < limit_) {
        fault = plainLines();
        if (!fault.empty()) return fault;
        if (p_ == end_) continue;
      }
      switch (kStartTable[*p_]) {
        case kBlank:
          ++p_;
          skipBlank();
          lineStart_ = false;
          break;
        case kLineEnd:
          ++p_;
          if (inGroup_) {
            skipBlank();
            lineStart_ = false;
          } else {
            lineStart_ = true;
            if (phase_ != Phase::kEmpty) fault = completeEntry();
          }
          break;
        case kComment:
          ++p_;
          skipComment();
          lineStart_ = false;
          break;
        case kOpen:
          if (inGroup_) return kDoubleOpen;
          inGroup_ = true;
          ++p_;
          lineStart_ = false;
          break;
        case kClose:
          if (!inGroup_) return kUnexpectedClose;
          inGroup_ = false;
          ++p_;
          lineStart_ = false;
          break;
        case kQuote:
          fault = quotedValue();
          break;
        case kNul:
          ++p_;
          if (p_ < end_ || more()) return kTrailingBytes;
          break;
        case kWord:
          fault = word();
          break;
      }
      if (!fault.empty()) return fault;
    }
    return phase_ == Phase::kEmpty ? std::string_view() : completeEntry();
  }

  void skipBlank() {
    do {
      if (inGroup_) {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\r' || *p_ == '\n')) ++p_;
      } else {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t')) ++p_;
      }
    } while (p_ == end_ && more());
  }

  void skipComment() {
    do {
      while (p_ < end_ && *p_ != '\n' && *p_ != '\r' && *p_ != 0) ++p_;
    } while (p_ == end_ && more());
  }

  // Short cut for the lines of words and blanks that most files are made
  // of, taken at the start of a line outside parentheses, line after line,
  // up to limit_. Returns a fault, or none with p_ where the full rules must
  // go on: at a stop byte, at the start of a word that holds one, or at
  // limit_.
  std::string_view plainLines() {
    for (;;) {
      plainLine();
      if (p_ == limit_ || (*p_ != '\n' && *p_ != '\r')) return {};
      ++p_;
      lineStart_ = true;
      if (phase_ != Phase::kEmpty) {
        std::string_view fault = completeEntry();
        if (!fault.empty()) return fault;
      }
      if (p_ == limit_) return {};
    }
  }

  // Before limit_ there is always a line end, a stop byte; so only at the
  // end of the text does a scan here reach limit_.
  void plainLine() {
    const unsigned char* stop = findStop(p_, limit_);
    // A word that runs into a stop byte which does not end it is left whole
    // to the full rules.
    bool wordGoesOn = stop != limit_ && !endsWord(*stop);
    const unsigned char* q = p_;
    while (q < stop) {
      if (isBlank(*q)) {
        while (q < stop && isBlank(*q)) ++q;
        lineStart_ = false;
        continue;
      }
      const unsigned char* wordEnd = findBlank(q, stop, end_);
      if (wordEnd == stop && wordGoesOn) break;
      item(q, wordEnd, false);
      q = wordEnd;
      if (phase_ != Phase::kTypeSearch && !collecting_) {
        // Past the type only the first SOA's values matter.
        if (q < stop) return skipToStop(q, stop);
        break;
      }
    }
    p_ = q < stop ? q : stop;
  }

  // Skips words and blanks from q, which is where a token ends, up to the
  // first byte the full rules must see.
  void skipToStop(const unsigned char* q, const unsigned char* stop) {
    const unsigned char* from = q;
    for (;; stop = findStop(q, limit_)) {
      if (stop == limit_ || endsWord(*stop)) {
        p_ = stop;
        return;
      }
      bool inWord = stop > from && !isBlank(stop[-1]);
      if (!inWord) {
        p_ = stop;  // a parenthesis or a quoted value
        return;
      }
      if (*stop == '\\') {
        // The escape must be checked: the word goes to the full rules.
        while (stop > from && !isBlank(stop[-1])) --stop;
        p_ = stop;
        return;
      }
      q = stop + 1;  // a parenthesis or quote inside a word belongs to it
    }
  }

  std::string_view word() {
    const unsigned char* begin = p_;
    bool escaped = false;
    do {
      while (p_ < end_) {
        Inside what = kWordTable[*p_];
        if (what == kEndsWord) return item(begin, p_, escaped);
        escaped |= what == kBackslash;
        ++p_;
      }
    } while (more(begin));
    return item(begin, p_, escaped);
  }

  std::string_view quotedValue() {
    ++p_;  // the opening quote
    const unsigned char* begin = p_;
    bool escaped = false;
    for (;;) {
      if (p_ == end_ && !more(begin)) return kUnterminatedQuote;
      if (*p_ == '"') break;
      if (*p_ == '\\') {
        escaped = true;
        ++p_;
        if (p_ == end_ && !more(begin)) return kUnterminatedQuote;
      }
      ++p_;
    }
    std::string_view fault = item(begin, p_, escaped);
    ++p_;  // the closing quote
    return fault;
  }

  // An item: resolved where it holds a backslash, then one step of the
  // entry's type search.
  std::string_view item(const unsigned char* begin, const unsigned char* end, bool escaped) {
    bool ownerPlace = lineStart_;
    lineStart_ = false;
    std::string_view text(reinterpret_cast<const char*>(begin),
                          static_cast<std::size_t>(end - begin));
    if (escaped) {
      std::string_view fault = resolveEscapes(text, scratch_);
      if (!fault.empty()) return fault;
      text = scratch_;
    }
    switch (phase_) {
      case Phase::kValues:
        if (collecting_) keepSoaValue(text);
        break;
      case Phase::kEmpty:
        if (isControlWord(text)) {
          phase_ = Phase::kControl;
        } else {
          phase_ = Phase::kTypeSearch;
          if (!ownerPlace) searchType(text);
        }
        break;
      case Phase::kTypeSearch:
        searchType(text);
        break;
      case Phase::kControl:
      case Phase::kFaulted:
        break;
    }
    return {};
  }

  // Faults found here wait for the end of the entry, so that a fault of the
  // token rules later in the same entry is reported first.
  void searchType(std::string_view text) {
    // The three sets are apart (no type or class name begins with a digit
    // or a sign, and every number does), so the order of the tests is free.
    char first = text.empty() ? '\0' : text[0];
    if ((first >= '0' && first <= '9') || first == '+' || first == '-') {
      if (ParseNumber(text).form != NumberForm::kInRange) {
        fail(kInvalidItem);
      } else if (hasTtl_) {
        fail(kDoubleTtl);
      }
      hasTtl_ = true;
    } else if (isClassName(text)) {
      if (hasClass_) fail(kTwoClasses);
      hasClass_ = true;
    } else if (kTypes.contains(text)) {
      phase_ = Phase::kValues;
      if (!result_.hasSoa && text == "SOA") {
        result_.hasSoa = true;
        collecting_ = true;
      }
    } else {
      fail(kInvalidItem);
    }
  }

  void fail(std::string_view fault) {
    phase_ = Phase::kFaulted;
    entryFault_ = fault;
  }

  void keepSoaValue(std::string_view text) {
    if (result_.soaValueCount++ < kSoaValuesKept) result_.soaValues.emplace_back(text);
  }

  std::string_view completeEntry() {
    std::string_view fault;
    if (phase_ == Phase::kFaulted) fault = entryFault_;
    if (phase_ == Phase::kTypeSearch) fault = kMissingType;
    phase_ = Phase::kEmpty;
    hasClass_ = hasTtl_ = collecting_ = false;
    return fault;
  }

  TextSource* source_ = nullptr;
  std::size_t window_ = 0;
  std::size_t capacity_ = 0;
  std::unique_ptr<unsigned char[]> buffer_;
  const unsigned char* p_;      // where the next token begins
  const unsigned char* end_;    // end of the text in the buffer
  const unsigned char* limit_;  // end of the short cut's part, after a line end
  const bool shortCuts_;
  bool atEnd_ = false;  // the source has no more text
  bool failed_ = false;
  bool inGroup_ = false;
  bool lineStart_ = true;  // no token yet, or the last one was a line end
  Phase phase_ = Phase::kEmpty;
  bool hasClass_ = false;
  bool hasTtl_ = false;
  bool collecting_ = false;  // the current entry is the first SOA entry
  std::string_view entryFault_;
  std::string scratch_;
  MasterText result_;
};

}  // namespace

MasterText ReadMasterText(TextSource& source, std::size_t window) {
  return Reader(source, window).run();
}

namespace {

// Text in memory given out as a source.
class TextInMemory : public TextSource {
 public:
  explicit TextInMemory(std::string_view text) : rest_(text) {}

  std::ptrdiff_t Read(char* data, std::size_t size) override {
    std::size_t n = rest_.copy(data, size);
    rest_.remove_prefix(n);
    return static_cast<std::ptrdiff_t>(n);
  }

 private:
  std::string_view rest_;
};

}  // namespace

MasterText ReadMasterText(std::string_view text, std::size_t window) {
  TextInMemory source(text);
  return ReadMasterText(source, window);
}

MasterText ReadMasterTextPlainly(std::string_view text) { return Reader(text).run(); }

Number ParseNumber(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return {};
  constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 63;  // of the negative end
  std::uint64_t magnitude = 0;
  bool tooLarge = false;
  for (; i < text.size(); ++i) {
    auto digit = static_cast<unsigned char>(text[i]) - unsigned{'0'};
    if (digit > 9) return {};
    if (tooLarge || magnitude > (kMaxMagnitude - digit) / 10) {
      tooLarge = true;
    } else {
      magnitude = magnitude * 10 + digit;
    }
  }
  if (negative) {
    if (tooLarge) return {NumberForm::kBelowRange, std::numeric_limits<std::int64_t>::min()};
    return {NumberForm::kInRange, static_cast<std::int64_t>(0 - magnitude)};
  }
  if (tooLarge || magnitude == kMaxMagnitude) {
    return {NumberForm::kAboveRange, std::numeric_limits<std::int64_t>::max()};
  }
  return {NumberForm::kInRange, static_cast<std::int64_t>(magnitude)};
}

}  // namespace generator
