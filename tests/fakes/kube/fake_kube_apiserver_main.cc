// fake-kube-apiserver: the in-memory Kubernetes API server of the tests, as a program for the
// demo. It prints "listening on https://127.0.0.1:PORT" once it serves and runs until SIGINT or
// SIGTERM.
//
//   --port N            port to listen on (0 picks a free one; the default)
//   --cert F --key F    serving certificate chain and key (PEM); made for localhost when absent
//   --ca F              CA file of --cert (written into --kubeconfig)
//   --token T           bearer token clients must send
//   --token-file F      read the token from a file instead (a random one is made when neither
//                       is given; it is only written into --kubeconfig)
//   --seed F            JSON file with an object or a List of objects to start with
//   --version-minor N   the server reports v1.N (default 30)
//   --kubeconfig F      write a kubeconfig for this server (mode 0600)
//   --dump-on-exit      print every stored object as a JSON List on exit
//   --no-aggregated-discovery
//                       serve /api and /apis only in the legacy form, as servers before 1.27 do
//   --crd-groups N      start with N CustomResourceDefinitions, each its own API group
//   --counts-on-exit    print {"connections": N, "requests": M} on standard error on exit
//                       (GET /fake/counts answers the same while it runs)
//   --raw-answer M,P,C,F
//                       answer method M (or * for any) on path P (a prefix when it ends in *)
//                       with status C and the bytes of file F as they are, before any
//                       authentication; repeatable, tried in order
//   --rbac-rules F      decide SelfSubjectAccessReviews by the RBAC rules of file F (JSON or
//                       YAML: Roles, ClusterRoles or bare rules; see rbac_rules.h); without it
//                       every review is allowed
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/kube/fake_kube_api_server.h"

namespace {

int Usage(const std::string& message) {
  std::fprintf(stderr, "fake-kube-apiserver: %s\n", message.c_str());
  return 2;
}

std::string RandomToken() {
  std::random_device rd;
  static const char kHex[] = "0123456789abcdef";
  std::string t;
  for (int i = 0; i < 32; ++i) t += kHex[rd() % 16];
  return t;
}

struct RawAnswerFlag {
  std::string method, path, file;
  int code = 0;
};

// "METHOD,PATH,CODE,FILE"; the file name is everything after the third comma.
bool ParseRawAnswer(const std::string& v, RawAnswerFlag* out) {
  size_t a = v.find(',');
  size_t b = a == std::string::npos ? a : v.find(',', a + 1);
  size_t c = b == std::string::npos ? b : v.find(',', b + 1);
  if (c == std::string::npos) return false;
  out->method = v.substr(0, a);
  out->path = v.substr(a + 1, b - a - 1);
  std::string code = v.substr(b + 1, c - b - 1);
  out->file = v.substr(c + 1);
  if (out->path.empty() || out->path[0] != '/' || out->file.empty() || code.size() != 3 ||
      code.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  out->code = std::stoi(code);
  return out->code >= 100;
}

}  // namespace

int main(int argc, char** argv) {
  zorn::testfakes::FakeKubeAPIServer::Options options;
  options.token.clear();
  std::string token_file, seed, kubeconfig;
  bool dump = false;
  bool counts = false;
  std::vector<RawAnswerFlag> raw_answers;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool has_value = false;
    if (auto eq = arg.find('='); eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      has_value = true;
    }
    auto next = [&]() -> bool {
      if (has_value) return true;
      if (i + 1 >= argc) return false;
      value = argv[++i];
      return true;
    };
    if (arg == "--dump-on-exit") {
      dump = true;
      continue;
    }
    if (arg == "--no-aggregated-discovery") {
      options.aggregated_discovery = false;
      continue;
    }
    if (arg == "--counts-on-exit") {
      counts = true;
      continue;
    }
    if (arg != "--port" && arg != "--cert" && arg != "--key" && arg != "--ca" && arg != "--token" &&
        arg != "--token-file" && arg != "--seed" && arg != "--version-minor" && arg != "--kubeconfig" &&
        arg != "--raw-answer" && arg != "--crd-groups" && arg != "--rbac-rules") {
      return Usage("unknown flag: " + arg);
    }
    if (!next()) return Usage("flag needs an argument: " + arg);
    if (arg == "--port")
      options.port = std::atoi(value.c_str());
    else if (arg == "--cert")
      options.cert_file = value;
    else if (arg == "--key")
      options.key_file = value;
    else if (arg == "--ca")
      options.ca_file = value;
    else if (arg == "--token")
      options.token = value;
    else if (arg == "--token-file")
      token_file = value;
    else if (arg == "--seed")
      seed = value;
    else if (arg == "--version-minor")
      options.version_minor = std::atoi(value.c_str());
    else if (arg == "--kubeconfig")
      kubeconfig = value;
    else if (arg == "--rbac-rules") {
      auto rules = zorn::testfakes::RBACRules::ParseFile(value);
      if (!rules.ok()) return Usage(rules.error().Text());
      options.rbac_rules = rules.value();
    } else if (arg == "--crd-groups") {
      if (value.empty() || value.size() > 6 || value.find_first_not_of("0123456789") != std::string::npos) {
        return Usage("--crd-groups wants a count: " + value);
      }
      options.crd_groups = std::atoi(value.c_str());
    } else if (arg == "--raw-answer") {
      RawAnswerFlag flag;
      if (!ParseRawAnswer(value, &flag)) return Usage("--raw-answer wants METHOD,PATH,CODE,FILE: " + value);
      raw_answers.push_back(std::move(flag));
    }
  }
  if (!token_file.empty()) {
    std::ifstream in(token_file);
    if (!in) return Usage("cannot read " + token_file);
    std::getline(in, options.token);
  }
  if (options.token.empty()) options.token = RandomToken();
  if (options.cert_file.empty() != options.key_file.empty()) {
    return Usage("--cert and --key go together");
  }

  // Signals are taken by sigwait below; block them before any thread starts.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  zorn::testfakes::FakeKubeAPIServer server(options);
  for (const RawAnswerFlag& flag : raw_answers) {
    std::ifstream in(flag.file, std::ios::binary);
    if (!in) return Usage("cannot read " + flag.file);
    std::stringstream body;
    body << in.rdbuf();
    server.SetRawAnswer(flag.method, flag.path, flag.code, body.str());
  }
  if (!seed.empty()) {
    auto st = server.SeedFile(seed);
    if (!st.ok()) {
      std::fprintf(stderr, "fake-kube-apiserver: %s\n", st.error().Text().c_str());
      return 1;
    }
  }
  auto port = server.Start();
  if (!port.ok()) {
    std::fprintf(stderr, "fake-kube-apiserver: %s\n", port.error().Text().c_str());
    return 1;
  }
  if (!kubeconfig.empty()) {
    auto st = server.WriteKubeconfig(kubeconfig);
    if (!st.ok()) {
      std::fprintf(stderr, "fake-kube-apiserver: %s\n", st.error().Text().c_str());
      return 1;
    }
  }
  std::printf("listening on %s\n", server.URL().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&signals, &sig);
  server.Stop();
  if (counts) {
    std::fprintf(stderr, "{\"connections\": %lld, \"requests\": %zu}\n",
                 static_cast<long long>(server.ConnectionsAccepted()), server.Requests().size());
  }
  if (dump) {
    std::printf("%s\n", server.Dump().dump(2).c_str());
    std::fflush(stdout);
  }
  return 0;
}
