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
    testfakes::TestPKI::Options proxyOptions;
    proxyOptions.name = "Intercepting Proxy";
    auto proxyPKI = testfakes::TestPKI::Create(proxyOptions);
    ASSERT_TRUE(proxyPKI.ok()) << proxyPKI.error().Text();
    proxyPKI_ = new testfakes::TestPKI(std::move(*proxyPKI));
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete proxyPKI_;
    pki_ = proxyPKI_ = nullptr;
  }

  // A server certificate for one DNS name.
  static testfakes::IssuedCert Leaf(const testfakes::TestPKI& pki, const std::string& file,
                                    const std::string& dnsName) {
    testfakes::LeafOptions o;
    o.common_name = dnsName;
    o.dns_names = {dnsName};
    auto issued = pki.Issue(file, o);
    EXPECT_TRUE(issued.ok()) << issued.error().Text();
    return *issued;
  }

  static inline testfakes::TestPKI* pki_ = nullptr;
  static inline testfakes::TestPKI* proxyPKI_ = nullptr;
};

}  // namespace zorn::testfakes
