// Image references as the manifest and the settings name them, the plain-HTTP rule for their
// registry, and the path cleaning of registry paths.
#include "framework/imageregistry/check_images.h"
#include "framework/imageregistry/reference.h"
#include "fuzz/fuzz_support.h"

using namespace zorn;
namespace ir = zorn::framework::imageregistry;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(fuzz::AsText(data, size));
  (void)ir::UsesPlainHTTP(text);
  (void)ir::CleanPath(text);
  auto ref = ir::ParseReference(text);
  if (!ref.ok()) return 0;
  (void)ir::UsesPlainHTTP(ref->registry);
  // A parsed reference reads back as itself.
  auto again = ir::ParseReference(ref->String());
  fuzz::Require(again.ok());
  fuzz::Require(again->registry == ref->registry && again->repository == ref->repository && again->tag == ref->tag &&
                again->digest == ref->digest);
  return 0;
}
