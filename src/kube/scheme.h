// The type registry ("scheme"): which group/version/kinds the client knows.
#pragma once

namespace zorn::kube {

class Scheme {
 public:
  Scheme() = default;
};

}  // namespace zorn::kube
