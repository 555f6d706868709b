// The template language of the attach manifest, parsed and executed.
// Input: <template> NUL <namespace>.
#include "bootstrapper/cluster/manifest_template.h"
#include "fuzz/fuzz_support.h"

using namespace zorn;
using zorn::bootstrapper::cluster::TemplateData;
using zorn::bootstrapper::cluster::TextTemplate;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parts = fuzz::SplitParts(fuzz::AsText(data, size), 2);
  auto tmpl = TextTemplate::Parse("manifest", parts[0]);
  if (!tmpl.ok()) return 0;
  (void)tmpl->Execute(TemplateData{"cluster.templateData", {{"Namespace", parts[1]}}});
  (void)tmpl->Execute(TemplateData{"cluster.templateData", {}});
  return 0;
}
