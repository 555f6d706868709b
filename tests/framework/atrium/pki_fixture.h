// Two certificate authorities for the TLS tests of a suite: the management service's and an
// intercepting proxy's (whose root a transparent proxy hands out).
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "fakes/certs/certs.h"

namespace zorn::testfakes {

class TwoAuthoritiesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto pki = testfakes::TestPKI::Create();
    ASSERT_TRUE(pki.ok()) << pki.error().Text();
    pki_ = new testfakes::TestPKI(std::move(*pki));
    testfakes::TestPKI::Options proxy_options;
    proxy_options.name = "Intercepting Proxy";
    auto proxy_pki = testfakes::TestPKI::Create(proxy_options);
    ASSERT_TRUE(proxy_pki.ok()) << proxy_pki.error().Text();
    proxy_pki_ = new testfakes::TestPKI(std::move(*proxy_pki));
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete proxy_pki_;
    pki_ = proxy_pki_ = nullptr;
  }

  // A server certificate for one DNS name.
  static testfakes::IssuedCert Leaf(const testfakes::TestPKI& pki, const std::string& file,
                                    const std::string& dns_name) {
    testfakes::LeafOptions o;
    o.common_name = dns_name;
    o.dns_names = {dns_name};
    auto issued = pki.Issue(file, o);
    EXPECT_TRUE(issued.ok()) << issued.error().Text();
    return *issued;
  }

  static inline testfakes::TestPKI* pki_ = nullptr;
  static inline testfakes::TestPKI* proxy_pki_ = nullptr;
};

}  // namespace zorn::testfakes
