// The entry point of both programs, one executable under two names: started as zorn-diagnose
// (the link the build and the image make), it runs the diagnosis; under any other name, the
// attach.
#include <string_view>

#include "bootstrapper/cmd/program.h"
#include "diagnose/program.h"

int main(int argc, char** argv) {
  std::string_view name = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  if (const size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name == "zorn-diagnose") return zorn::diagnose::Main(argc, argv);
  return zorn::bootstrapper::cmd::Main(argc, argv);
}
