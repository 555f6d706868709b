// The diagnosis and the attach agree: for each way of reaching the management service, both
// programs run in the same sandbox, the diagnosis first (it writes nothing), then the attach. The
// diagnosis exits 0 exactly when the attach then succeeds, and when it fails, its first failing
// check is the link the attach failed on.
#include <gtest/gtest.h>

#include "base/base64.h"
#include "e2e/attach/sandbox.h"
#include "fakes/tinyproxy/tinyproxy.h"
#include "framework/atrium/counting_relay.h"

namespace zorn::testfakes {
namespace {

using nlohmann::json;

// A management service of its own: the PKI it is issued from, the leaf it presents.
struct Service {
  std::unique_ptr<TestPKI> pki;
  std::unique_ptr<FakeManagementService> server;
  int port = 0;
};

// Starts a service whose certificate `leaf` options describe, issued from a PKI named `pki_name`;
// `send_chain` false sends the leaf without its intermediate.
Service StartService(const std::string& pki_name, const LeafOptions& leaf, bool send_chain = true) {
  Service s;
  TestPKI::Options po;
  po.name = pki_name;
  auto pki = TestPKI::Create(po);
  if (!pki.ok()) {
    ADD_FAILURE() << pki.error().Text();
    return s;
  }
  s.pki = std::make_unique<TestPKI>(std::move(*pki));
  auto cert = s.pki->Issue("service", leaf);
  if (!cert.ok()) {
    ADD_FAILURE() << cert.error().Text();
    return s;
  }
  FakeManagementService::Options mo;
  mo.cert_pem = send_chain ? cert->chain_pem : cert->cert_pem;
  mo.key_pem = cert->key_pem;
  mo.token = kAccessToken;
  s.server = std::make_unique<FakeManagementService>(mo);
  auto port = s.server->Start();
  if (!port.ok()) {
    ADD_FAILURE() << port.error().Text();
    return s;
  }
  s.port = *port;
  s.server->SetAgent(PendingAgent());
  s.server->SetManifest(DemoManifest());
  return s;
}

LeafOptions LocalhostLeaf() {
  LeafOptions o;
  o.dns_names = {"localhost"};
  o.ip_addresses = {"127.0.0.1", "::1"};
  return o;
}

// Replaces the value after `flag` in `args`.
void SetFlag(std::vector<std::string>& args, const std::string& flag, const std::string& value) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == flag) {
      args[i + 1] = value;
      return;
    }
  }
  args.push_back(flag);
  args.push_back(value);
}

void SeedProxySecret(Sandbox& sb, const json& data, bool transparent) {
  json metadata = {{"name", "zorn-proxy-secret"}, {"namespace", kNamespace}};
  if (transparent) metadata["annotations"] = {{"zorn.io/proxy_type", "Transparent"}};
  ASSERT_TRUE(
      sb.kube()
          .Seed({{"apiVersion", "v1"}, {"kind", "Secret"}, {"metadata", metadata}, {"type", "Opaque"}, {"data", data}})
          .ok());
}

// The first check of a JSON report that failed, or none.
json FirstFailure(const std::string& out) {
  auto doc = json::parse(out, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) {
    ADD_FAILURE() << "not a JSON array: " << out;
    return json();
  }
  for (const json& c : doc) {
    if (c.value("status", "") == "fail") return c;
  }
  return json();
}

struct Row {
  std::string name;
  bool attaches;
  std::string failing_check;  // the diagnosis's first failing check when the attach fails
  std::string failure;        // its "failure" detail, when the check names one
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

class AgreementTest : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sb_.ok()) << sb_.error();
    SetFlag(sb_.args, "--connect-timeout", "3s");
  }

  // Runs the diagnosis, then the attach, and checks that they agree.
  void Agree() {
    const Row& row = GetParam();
    std::vector<std::string> args = sb_.args;
    args.insert(args.end(), {"--output", "json"});
    Subprocess::Options o;
    o.args = args;
    o.env = sb_.env;
    ProcessResult diagnosis = Subprocess::Run(ZORN_DIAGNOSE, o, std::chrono::seconds(60));
    ProcessResult attach = sb_.Run();
    EXPECT_EQ(attach.exit_code == 0, row.attaches) << attach.out << attach.err;
    EXPECT_EQ(diagnosis.exit_code, row.attaches ? 0 : 1) << diagnosis.out << diagnosis.err;
    json failed = FirstFailure(diagnosis.out);
    if (row.attaches) {
      EXPECT_TRUE(failed.is_null()) << failed.dump();
      return;
    }
    ASSERT_FALSE(failed.is_null()) << diagnosis.out;
    EXPECT_EQ(failed["id"], row.failing_check) << failed.dump();
    if (!row.failure.empty()) {
      EXPECT_EQ(failed["details"]["failure"], row.failure) << failed.dump();
    }
    EXPECT_NE(failed["fix"], "") << failed.dump();
    // The attach failed on the same link: its connection to the service.
    EXPECT_NE(attach.err.find("failed to initialize gRPC connection"), std::string::npos) << attach.err;
  }

  Sandbox sb_;
};

TEST_P(AgreementTest, DiagnosisExitsZeroExactlyWhenTheAttachSucceeds) {
  const std::string row = GetParam().name;
  const std::string sandbox_service = "127.0.0.1:" + std::to_string(sb_.mgmt().Port());
  Service own;
  std::unique_ptr<CountingRelay> relay;
  std::unique_ptr<Tinyproxy> proxy;
  if (row == "ServerNameDiffersFromTheCertificate") {
    // Only the host of --server is verified; --server-name plays no part in the check.
    SetFlag(sb_.args, "--server-name", "zorn.example.com");
  } else if (row == "ProxyVariablesInTheEnvironment") {
    // The route to the service is the proxy settings' alone: the proxy variable the gRPC library
    // would read from the environment is not used. The API server, on loopback, is never proxied.
    sb_.env["grpc_proxy"] = "http://127.0.0.1:1";
    sb_.env["HTTPS_PROXY"] = "http://127.0.0.1:1";
  } else if (row == "AddressNotInTheCertificate") {
    LeafOptions leaf;
    leaf.dns_names = {"zorn.example.com"};
    own = StartService("Zorn Test", leaf);
    SetFlag(sb_.args, "--server", "127.0.0.1:" + std::to_string(own.port));
    SetFlag(sb_.args, "--server-name", "zorn.example.com");
    SetFlag(sb_.args, "--zorn-ca", own.pki->Root().cert_file);
  } else if (row == "PointOfPresence") {
    // The point of presence forwards the TLS stream to the service; --server names the service by
    // a name of its certificate at an address where nothing listens.
    relay = std::make_unique<CountingRelay>(sb_.mgmt().Port());
    ASSERT_NE(relay->port(), 0);
    ASSERT_TRUE(sb_.kube()
                    .Seed({{"apiVersion", "v1"},
                           {"kind", "ConfigMap"},
                           {"metadata", {{"name", "brio-quarn-proxy"}, {"namespace", kNamespace}}},
                           {"data", {{"pop-fqdn", "https://127.0.0.1:" + std::to_string(relay->port())}}}})
                    .ok());
    SetFlag(sb_.args, "--server", "localhost:1");
  } else if (row == "ExplicitProxy" || row == "ExplicitProxyWithCredentials") {
    if (!Tinyproxy::Available()) GTEST_SKIP() << "tinyproxy is not installed at /usr/bin/tinyproxy";
    const bool creds = row == "ExplicitProxyWithCredentials";
    proxy = std::make_unique<Tinyproxy>(sb_.mgmt().Port(), creds ? "alice s3cret-pw" : "");
    ASSERT_TRUE(proxy->ready());
    json data = {{"http-url", base::Base64Encode(proxy->url())}};
    if (creds) {
      data["basic-auth-username"] = base::Base64Encode("alice");
      data["basic-auth-password"] = base::Base64Encode("s3cret-pw");
    }
    SeedProxySecret(sb_, data, false);
  } else if (row == "TransparentProxy") {
    // An inspecting proxy on the way re-signs the service's certificate with its own root, which
    // the transparent proxy Secret hands over.
    own = StartService("Inspecting Proxy", LocalhostLeaf());
    SetFlag(sb_.args, "--server", "127.0.0.1:" + std::to_string(own.port));
    SeedProxySecret(sb_, {{"tls-root-ca-bundle", base::Base64Encode(own.pki->Root().cert_pem)}}, true);
  } else if (row == "UnknownCA") {
    own = StartService("Inspecting Proxy", LocalhostLeaf());
    SetFlag(sb_.args, "--server", "127.0.0.1:" + std::to_string(own.port));
  } else if (row == "MissingIntermediate") {
    own = StartService("Zorn Test", LocalhostLeaf(), /*send_chain=*/false);
    SetFlag(sb_.args, "--server", "127.0.0.1:" + std::to_string(own.port));
    SetFlag(sb_.args, "--zorn-ca", own.pki->Root().cert_file);
  } else {
    ASSERT_EQ(row, "Direct");
    ASSERT_EQ(sandbox_service, sb_.args[1]);
  }
  Agree();
  if (relay) {
    EXPECT_GT(relay->accepted(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Setups, AgreementTest,
                         ::testing::Values(Row{"Direct", true, "", ""},
                                           Row{"ServerNameDiffersFromTheCertificate", true, "", ""},
                                           Row{"ProxyVariablesInTheEnvironment", true, "", ""},
                                           Row{"AddressNotInTheCertificate", false, "service.tls", "name mismatch"},
                                           Row{"PointOfPresence", true, "", ""},
                                           // The attach connects to an explicit proxy's address as to a reverse proxy;
                                           // a forward proxy speaks no TLS there.
                                           Row{"ExplicitProxy", false, "service.tls", ""},
                                           Row{"ExplicitProxyWithCredentials", false, "service.tls", ""},
                                           Row{"TransparentProxy", true, "", ""},
                                           Row{"UnknownCA", false, "service.tls", "unknown issuer"},
                                           Row{"MissingIntermediate", false, "service.tls", "missing intermediate"}),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

}  // namespace
}  // namespace zorn::testfakes
