// The program run end to end against hostile input from the cluster and the management
// service: a broken access Secret, a token that cannot travel in a header, an endpoint that
// does not speak TLS and certificates that do not name the server. Every run ends with status
// 1 and our one line on standard error, shows no part of the token anywhere, and writes only
// structured lines on standard output.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "e2e/attach/sandbox.h"

namespace zorn::testfakes {
namespace {

using namespace std::chrono_literals;

// The secret part of the tokens below; it must appear nowhere in the program's output.
constexpr const char* kTokenSecret = "hostile-9f3e1a";

// Replaces the access Secret: its "access_token_info" holds the Base64 form of `token_info`.
void SeedAccessSecret(Sandbox& sb, const std::string& token_info) {
  auto st = sb.kube().Seed({{"apiVersion", "v1"},
                            {"kind", "Secret"},
                            {"metadata", {{"name", "zorn-access-secret"}, {"namespace", kNamespace}}},
                            {"type", "Opaque"},
                            {"data", {{"access_token_info", base::Base64Encode(base::Base64Encode(token_info))}}}});
  ASSERT_TRUE(st.ok()) << st.error().Text();
}

// Every line of standard output is one of our JSON entries.
void ExpectOnlyStructuredLines(const std::string& out) {
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    EXPECT_TRUE(j.is_object() && j.contains("level") && j.contains("msg")) << line;
  }
}

class HostileServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sb_.ok()) << sb_.error(); }

  void ExpectNoSecret(const ProcessResult& r) {
    EXPECT_EQ(r.out.find(kTokenSecret), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(kTokenSecret), std::string::npos) << r.err;
    for (const auto& [name, event] : sb_.Events()) {
      EXPECT_EQ(event.dump().find(kTokenSecret), std::string::npos) << event.dump();
    }
  }

  Sandbox sb_;
};

struct TokenCase {
  std::string name;
  std::string token_info;  // the JSON record of the Secret
  std::string error;       // after "failed to get ZORN auth context: "
};

// Test listings show the case name rather than the raw bytes of the case.
void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.name; }

class BrokenTokenTest : public HostileServiceTest, public ::testing::WithParamInterface<TokenCase> {};

TEST_P(BrokenTokenTest, FailsTheRunWithoutShowingTheToken) {
  const TokenCase& c = GetParam();
  SeedAccessSecret(sb_, c.token_info);
  auto r = sb_.Run();
  EXPECT_EQ(r.term_signal, 0);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  const std::string message = "failed to get ZORN auth context: " + c.error;
  EXPECT_EQ(r.err, "attach workload cluster " + message + "\n");
  ExpectNoSecret(r);
  ExpectOnlyStructuredLines(r.out);
  // The token never left the program: no call reached the service.
  EXPECT_TRUE(sb_.Calls().empty());
  auto events = sb_.Events();
  ASSERT_EQ(events.count("PreFlightRun"), 1u);
  EXPECT_EQ(events["PreFlightRun"]["type"], "Warning");
  EXPECT_EQ(events["PreFlightRun"]["reason"], "GetAuthContextFailure");
  EXPECT_EQ(events["PreFlightRun"]["message"], message);
}

INSTANTIATE_TEST_SUITE_P(
    AccessSecret, BrokenTokenTest,
    ::testing::Values(TokenCase{"CutShortInTheToken", std::string(R"({"access_token":")") + kTokenSecret,
                                "access token unmarshal error: unexpected end of JSON input at byte offset 31"},
                      TokenCase{"CutShortAfterTheToken", std::string(R"({"access_token":")") + kTokenSecret + "\"",
                                "access token unmarshal error: unexpected end of JSON input at byte offset 32"},
                      TokenCase{"ControlByte", std::string(R"({"access_token":")") + kTokenSecret + R"(\u0001x"})",
                                "access token cannot be sent in a request header: control character at byte offset 14"},
                      TokenCase{"LineBreak",
                                std::string(R"({"access_token":")") + kTokenSecret + R"(\r\nx-injected: 1"})",
                                "access token cannot be sent in a request header: control character at byte offset 14"},
                      TokenCase{"Delete", std::string(R"({"access_token":")") + kTokenSecret + "\x7f\"}",
                                "access token cannot be sent in a request header: control character at byte offset 14"},
                      TokenCase{"NonASCII", std::string(R"({"access_token":"é)") + kTokenSecret + "\"}",
                                "access token cannot be sent in a request header: non-ASCII byte at byte offset 0"}),
    [](const ::testing::TestParamInfo<TokenCase>& info) { return info.param.name; });

// A TCP listener on 127.0.0.1 that does not speak TLS: it answers every connection in plain
// HTTP, or closes it at once.
class PlainListener {
  PlainListener(const PlainListener&) = delete;
  PlainListener& operator=(const PlainListener&) = delete;

 public:
  explicit PlainListener(std::string answer) : answer_(std::move(answer)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && listen(fd_, 16) == 0 &&
          getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) break;
        accepted_++;
        if (!answer_.empty()) (void)!write(c, answer_.data(), answer_.size());
        close(c);
      }
    });
  }
  ~PlainListener() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

const std::string kNoConnection =
    "failed to build bootstrapper context failed to initialize gRPC connection: could not connect to YARROW "
    "endpoint: context deadline exceeded\n";

// Sets the management endpoint and a short dial time; the library's own verbosity and tracing
// are asked for through the environment, which must change nothing on standard error.
void PointAt(Sandbox& sb, int port, const std::string& host = "127.0.0.1") {
  for (size_t i = 0; i + 1 < sb.args.size(); ++i) {
    if (sb.args[i] == "--server") sb.args[i + 1] = host + ":" + std::to_string(port);
    if (sb.args[i] == "--connect-timeout") sb.args[i + 1] = "2s";
  }
  sb.env["GRPC_VERBOSITY"] = "DEBUG";
  sb.env["GRPC_TRACE"] = "handshaker,tcp,http";
}

TEST_F(HostileServiceTest, EndpointWithoutTLSGivesOneLineOnStandardError) {
  for (const std::string answer : {"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", ""}) {
    SCOPED_TRACE(answer.empty() ? "closes at once" : "answers plain HTTP");
    PlainListener listener(answer);
    ASSERT_TRUE(listener.ok());
    PointAt(sb_, listener.port());
    auto r = sb_.Run();
    EXPECT_EQ(r.term_signal, 0);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, kNoConnection);
    EXPECT_GE(listener.accepted(), 1);
    ExpectOnlyStructuredLines(r.out);
    // The library's own diagnostics are entries of our log, never with a credential.
    for (const auto& l : Sandbox::LogLines(r.out)) {
      if (l.value("component", "") != "grpc") continue;
      EXPECT_TRUE(l["level"] == "error") << l;  // the log level is info: library debug lines are dropped
    }
  }
}

TEST_F(HostileServiceTest, PlainHTTPHandshakeFailureIsLoggedAsOurEntry) {
  PlainListener listener("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(listener.ok());
  PointAt(sb_, listener.port());
  auto r = sb_.Run();
  EXPECT_EQ(r.err, kNoConnection);
  bool handshake = false;
  for (const auto& l : Sandbox::LogLines(r.out)) {
    if (l.value("component", "") == "grpc" && l.value("msg", "").find("Handshake failed") != std::string::npos) {
      handshake = true;
      EXPECT_EQ(l["level"], "error");
    }
  }
  EXPECT_TRUE(handshake) << r.out;
}

// A certificate that names the server only in its subject's common name is refused exactly like
// a certificate for another name. The name checked is the host dialled.
TEST_F(HostileServiceTest, CommonNameAloneDoesNotNameTheServer) {
  auto pki = testfakes::TestPKI::Create();
  ASSERT_TRUE(pki.ok()) << pki.error().Text();
  struct Case {
    std::string name;
    testfakes::LeafOptions leaf;
    std::string host;  // dialled and checked
  };
  testfakes::LeafOptions cn_only;
  cn_only.common_name = "localhost";
  testfakes::LeafOptions cn_only_ip;
  cn_only_ip.common_name = "127.0.0.1";
  testfakes::LeafOptions other;
  other.common_name = "other.test";
  other.dns_names = {"other.test"};
  const std::vector<Case> cases = {{"common name only", cn_only, "localhost"},
                                   {"IP address as common name only", cn_only_ip, "127.0.0.1"},
                                   {"another name", other, "localhost"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto leaf = pki->Issue("leaf", c.leaf);
    ASSERT_TRUE(leaf.ok()) << leaf.error().Text();
    testfakes::FakeManagementService::Options mo;
    mo.cert_pem = leaf->chain_pem;
    mo.key_pem = leaf->key_pem;
    mo.token = kAccessToken;
    testfakes::FakeManagementService mgmt(mo);
    auto port = mgmt.Start();
    ASSERT_TRUE(port.ok()) << port.error().Text();
    PointAt(sb_, *port, c.host);
    for (size_t i = 0; i + 1 < sb_.args.size(); ++i) {
      if (sb_.args[i] == "--zorn-ca") sb_.args[i + 1] = pki->Root().cert_file;
    }
    auto r = sb_.Run();
    mgmt.Stop();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, kNoConnection);
    EXPECT_TRUE(mgmt.Methods().empty());
    ExpectOnlyStructuredLines(r.out);
    bool refused = false;
    for (const auto& l : Sandbox::LogLines(r.out)) {
      if (l.value("msg", "") != "verify TLS connection") continue;
      refused = true;
      EXPECT_EQ(l["error"], "x509: certificate is not valid for " + c.host);
    }
    EXPECT_TRUE(refused) << r.out;
  }
}

}  // namespace
}  // namespace zorn::testfakes
