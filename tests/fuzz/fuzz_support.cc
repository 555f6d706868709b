/*
 * Names, rewrites and removes the scratch file for parsers that take a path.
 */
#include "fuzz/fuzz_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace zorn::fuzz {

ScratchFile::ScratchFile(const char* tag) {
  const char* dir = std::getenv("TMPDIR");
  // The pid keeps parallel fuzzers apart; an empty TMPDIR counts as unset.
  path_ = std::string(dir && *dir ? dir : "/tmp") + "/zorn-fuzz-" + tag + "-" + std::to_string(::getpid());
}

ScratchFile::~ScratchFile() { std::remove(path_.c_str()); }

void ScratchFile::Write(std::string_view content) const {
  // Truncation drops the tail of a longer earlier input.
  std::ofstream out(path_, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

}  // namespace zorn::fuzz
