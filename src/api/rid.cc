/*
 * Builds agent identifiers as ':'-joined text and takes them apart again. Construction parses
 * nothing: ShortName, OrgID and Prefix each split the stored text afresh and fail when it has too
 * few parts. SelfReference gets its text through RID, so both yield the same identifier for an
 * agent.
 */
#include "api/rid.h"

#include <vector>

namespace zorn::api {

namespace rid {

namespace {

// Empty parts are kept, so n colons give n + 1 parts: "rid:ag::x" gives "rid", "ag", "" and "x",
// and an empty text gives one empty part.
std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t colon = s.find(':', start);
    if (colon == std::string::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, colon - start));
    start = colon + 1;
  }
}

base::Error Invalid() { return base::Error("RID invalid"); }

}  // namespace

base::Result<std::string> RID::ShortName() const {
  auto parts = Split(value_);
  if (parts.size() < 2) return Invalid();
  return parts[1];
}

base::Result<std::string> RID::OrgID() const {
  auto parts = Split(value_);
  if (parts.size() < 3) return Invalid();
  return parts[2];
}

base::Result<std::string> RID::Prefix() const {
  auto parts = Split(value_);
  if (parts.size() < 2) return Invalid();
  std::string out;
  // The bound leaves out the last part: "rid:ag:ns:web" gives "rid:ag:ns".
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (i > 0) out += ':';
    out += parts[i];
  }
  return out;
}

}  // namespace rid

rid::RID RID(const yarrow::agent::v1alpha1::agent::Agent& agent) {
  return rid::RID(base::Sprintf("rid:%s:%s:%s", "ag", agent.full_name().supervisor_namespace().c_str(),
                                agent.full_name().name().c_str()));
}

yarrow::machinery::v1alpha1::object::Reference SelfReference(const yarrow::agent::v1alpha1::agent::Agent& agent) {
  yarrow::machinery::v1alpha1::object::Reference ref;
  ref.set_rid(RID(agent).String());
  ref.set_uid(agent.meta().uid());
  return ref;
}

}  // namespace zorn::api
