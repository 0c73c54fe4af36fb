// Reader of RFC 1035 master-file text, as far as serial continuation needs
// it: the whole text is checked, the first SOA entry is kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace generator {

// Values of the first SOA entry that a read keeps; further ones are counted.
inline constexpr std::size_t kSoaValuesKept = 7;

// Outcome of reading one master-file text.
struct MasterText {
  // Fixed text of the first fault; empty when the whole text was read.
  std::string_view error;
  // Whether an entry of type SOA was found.
  bool hasSoa = false;
  // Number of values of the first SOA entry.
  std::size_t soaValueCount = 0;
  // Its first values (at most kSoaValuesKept), escapes resolved.
  std::vector<std::string> soaValues;
};

// Reads text (any bytes) as a master file: tokens, entries, the type search
// of every entry. Stops at the first fault. Never reads outside text.
MasterText ReadMasterText(std::string_view text);

// The same reading without the short cut that ReadMasterText takes for lines
// of plain words: slower and simpler, the measure the fast one is held to.
MasterText ReadMasterTextPlainly(std::string_view text);

// How a text reads as a signed 64-bit decimal number: an optional sign and
// one or more digits, nothing else.
enum class NumberForm { kNotNumber, kInRange, kBelowRange, kAboveRange };

struct Number {
  NumberForm form = NumberForm::kNotNumber;
  std::int64_t value = 0;  // clamped to the range; 0 for kNotNumber
};

Number ParseNumber(std::string_view text);

// Fault texts of the reader that are not fixed elsewhere.
inline constexpr std::string_view kUnterminatedQuote = "unterminated quoted value";
inline constexpr std::string_view kShortDecimalEscape = "incomplete \\DDD escape";
inline constexpr std::string_view kDanglingBackslash = "backslash at end of word";

}  // namespace generator
