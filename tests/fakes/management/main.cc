// fake-management-service: the fake management service as a program, for end-to-end tests and
// demos. Serves until SIGINT or SIGTERM.
//
//   --port N               listen on 127.0.0.1:N (0 picks a free port); prints
//                          "listening on 127.0.0.1:PORT" on standard output once serving
//   --cert FILE --key FILE serve TLS with this certificate chain and key (PEM)
//   --token TOKEN          expected bearer token (calls without it get UNAUTHENTICATED)
//   --agent-json J         the initial agent, protobuf JSON text or a file holding it
//   --manifest-file FILE   the attach manifest
//   --artifacts-json J     the artifact list (ListAgentArtifactsResponse), JSON text or a file
//   --state-file FILE      write the current agent as JSON after every call
//   --phase-after-update P after each Update the agent's phase becomes P (name or number)
//   --fail METHOD=CODE:MESSAGE   every call of METHOD fails with that gRPC code (repeatable)
//   --delay METHOD=MILLISECONDS  hold every call of METHOD (repeatable)
//   --log-calls            print one line per call: method, status, the agent's phase
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "api/message.h"
#include "fakes/management/fake_management.h"

namespace {

namespace agentpb = yarrow::agent::v1alpha1::agent;
namespace artifactspb = yarrow::agent::v1alpha1::agentartifacts;

[[noreturn]] void Die(const std::string& msg) {
  std::cerr << "fake-management-service: " << msg << std::endl;
  std::exit(2);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Die("cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// JSON given inline or as a file name.
std::string JSONArg(const std::string& v) {
  auto first = v.find_first_not_of(" \t\r\n");
  if (first != std::string::npos && v[first] == '{') return v;
  return ReadFile(v);
}

}  // namespace

int main(int argc, char** argv) {
  zorn::testfakes::FakeManagementService::Options opts;
  int port = 0;
  std::string cert, key, agent_json, manifest_file, artifacts_json, phase_after_update;
  std::vector<std::string> fails, delays;

  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--", 0) != 0) Die("unexpected argument " + arg);
    if (arg == "--log-calls") {
      opts.call_log = &std::cout;
      continue;
    }
    std::string name = arg.substr(2), value;
    auto eq = name.find('=');
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    } else {
      if (i + 1 >= argc) Die("flag needs an argument: --" + name);
      value = argv[++i];
    }
    if (name == "port") {
      port = std::atoi(value.c_str());
    } else if (name == "cert") {
      cert = value;
    } else if (name == "key") {
      key = value;
    } else if (name == "token") {
      opts.token = value;
    } else if (name == "agent-json") {
      agent_json = value;
    } else if (name == "manifest-file") {
      manifest_file = value;
    } else if (name == "artifacts-json") {
      artifacts_json = value;
    } else if (name == "state-file") {
      opts.state_file = value;
    } else if (name == "phase-after-update") {
      phase_after_update = value;
    } else if (name == "fail") {
      fails.push_back(value);
    } else if (name == "delay") {
      delays.push_back(value);
    } else {
      Die("unknown flag --" + name);
    }
  }

  opts.address = "127.0.0.1:" + std::to_string(port);
  if (!cert.empty()) opts.cert_pem = ReadFile(cert);
  if (!key.empty()) opts.key_pem = ReadFile(key);
  if (opts.cert_pem.empty() != opts.key_pem.empty()) Die("--cert and --key go together");

  zorn::testfakes::FakeManagementService fake(opts);
  if (!agent_json.empty()) {
    agentpb::Agent agent;
    auto st = zorn::api::FromJSON(JSONArg(agent_json), &agent);
    if (!st.ok()) Die(st.error().Text());
    fake.SetAgent(agent);
  }
  if (!manifest_file.empty()) fake.SetManifest(ReadFile(manifest_file));
  if (!artifacts_json.empty()) {
    artifactspb::ListAgentArtifactsResponse artifacts;
    auto st = zorn::api::FromJSON(JSONArg(artifacts_json), &artifacts);
    if (!st.ok()) Die(st.error().Text());
    fake.SetArtifacts(artifacts);
  }
  if (!phase_after_update.empty()) {
    auto named = zorn::api::EnumValue<agentpb::Phase>(phase_after_update);
    fake.SetPhaseAfterUpdate(named ? static_cast<int>(*named) : std::atoi(phase_after_update.c_str()));
  }
  for (const auto& f : fails) {
    auto eq = f.find('='), colon = f.find(':');
    if (eq == std::string::npos || colon == std::string::npos || colon < eq) Die("--fail wants METHOD=CODE:MESSAGE");
    fake.InjectFailure(f.substr(0, eq), std::atoi(f.substr(eq + 1, colon - eq - 1).c_str()), f.substr(colon + 1));
  }
  for (const auto& d : delays) {
    auto eq = d.find('=');
    if (eq == std::string::npos) Die("--delay wants METHOD=MILLISECONDS");
    fake.SetDelay(d.substr(0, eq), std::chrono::milliseconds(std::atoi(d.substr(eq + 1).c_str())));
  }

  // Wait for the termination signals on this thread only.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto started = fake.Start();
  if (!started.ok()) Die(started.error().Text());
  std::cout << "listening on 127.0.0.1:" << *started << std::endl;

  int sig = 0;
  sigwait(&set, &sig);
  fake.Stop();
  return 0;
}
