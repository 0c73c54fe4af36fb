// Readings of master-file text held in memory, for the tests, the fuzzer and
// the benchmarks; the program reads files through ReadMasterText.
#pragma once

#include <cstddef>
#include <string_view>

#include "generator/master_reader.h"

namespace generator {

// The fast reader, fed the text window bytes at a time.
MasterText ReadMasterText(std::string_view text, std::size_t window = kReadWindow);

// The plain reader: the slower reference that the fuzzer and the tests hold the fast one to.
MasterText ReadMasterTextPlainly(std::string_view text);

}  // namespace generator
