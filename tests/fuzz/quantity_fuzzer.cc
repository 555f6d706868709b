// Resource quantities as nodes report them ("4", "3500m", "16Gi", "1.5e3").
#include "fuzz/fuzz_support.h"
#include "kube/quantity.h"

using namespace zorn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto q = kube::Quantity::Parse(fuzz::AsText(data, size));
  if (!q.ok()) return 0;
  const std::string canonical = q->String();
  (void)q->AsDouble();
  kube::Quantity sum = *q + *q;
  (void)sum.String();
  (void)sum.Compare(*q);
  // The canonical text reads back as the same value.
  auto again = kube::Quantity::Parse(canonical);
  fuzz::Require(again.ok());
  fuzz::Require(again->Compare(*q) == 0);
  return 0;
}
