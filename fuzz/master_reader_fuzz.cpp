// libFuzzer target: the master-file reader on arbitrary bytes. Besides the
// sanitizers' checks, its result must be consistent, and the short cut for
// plain lines must read exactly as the full rules do.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "generator/master_reader.h"

namespace {

constexpr std::string_view kFaults[] = {
    "double (",
    "unexpected )",
    "could not tokenize whole file",
    "missing type",
    "two classes specified",
    "double TTL",
    "invalid type/class/ttl",
    generator::kUnterminatedQuote,
    generator::kShortDecimalEscape,
    generator::kDanglingBackslash,
};

void check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  generator::MasterText read = generator::ReadMasterText(text);
  generator::MasterText plain = generator::ReadMasterTextPlainly(text);
  check(read.error == plain.error && read.hasSoa == plain.hasSoa &&
        read.soaValueCount == plain.soaValueCount && read.soaValues == plain.soaValues);
  if (!read.error.empty()) {
    check(std::find(std::begin(kFaults), std::end(kFaults), read.error) != std::end(kFaults));
    check(!read.hasSoa && read.soaValueCount == 0 && read.soaValues.empty());
  } else {
    check(read.hasSoa || read.soaValueCount == 0);
    check(read.soaValues.size() == std::min(read.soaValueCount, generator::kSoaValuesKept));
  }

  // Numbers: what reads as one in range prints back as the same value.
  generator::Number number = generator::ParseNumber(text.substr(0, 32));
  if (number.form == generator::NumberForm::kInRange) {
    check(generator::ParseNumber(std::to_string(number.value)).value == number.value);
  }
  return 0;
}
