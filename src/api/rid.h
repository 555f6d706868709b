// Resource identifiers: texts of ':'-separated parts, "rid:<short name>:<org id>:...".
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "agent/v1alpha1/agent/agent.pb.h"
#include "base/error.h"
#include "core/v1alpha1/object/meta.pb.h"

namespace zorn::api {

namespace rid {

class RID {
 public:
  RID() = default;
  explicit RID(std::string value) : value_(std::move(value)) {}

  const std::string& String() const { return value_; }

  // The second part, e.g. "ag"; "RID invalid" with fewer than two parts.
  base::Result<std::string> ShortName() const;
  // The third part; "RID invalid" with fewer than three parts.
  base::Result<std::string> OrgID() const;
  // Every part but the last, joined with ':'; "RID invalid" with fewer than two parts.
  base::Result<std::string> Prefix() const;

  friend bool operator==(const RID&, const RID&) = default;

 private:
  std::string value_;
};

}  // namespace rid

// The identifier of an agent: "rid:ag:<supervisor namespace>:<name>" (empty parts when the agent
// has no full name).
rid::RID RID(const yarrow::agent::v1alpha1::agent::Agent& agent);

// A reference to the agent itself: its identifier and its meta's uid.
yarrow::machinery::v1alpha1::object::Reference SelfReference(const yarrow::agent::v1alpha1::agent::Agent& agent);

}  // namespace zorn::api
