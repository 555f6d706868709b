// The arm64 programs, cross-built, run under qemu-aarch64-static on this machine: the usage of
// both names, and one whole attach against the fakes on loopback.
#include <elf.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "agent/v1alpha1/agent/agent_server.gen.pb.h"
#include "e2e/attach/sandbox.h"

namespace zorn::testfakes {
namespace {

namespace agentpb = yarrow::agent::v1alpha1::agent;
using namespace std::chrono_literals;

// The attach test runs this program, and the usage test first checks which machine it was built
// for.
const std::string kArm64Program = std::string(ZORN_ARM64_BIN) + "/zorn-bootstrapper";

// The machine an ELF file is built for (e_machine), 0 when it is not a 64-bit ELF file.
int ElfMachine(const std::string& path) {
  // Zeroed so that a file shorter than the header is still a defined case: the read fails and the
  // result is 0.
  Elf64_Ehdr h{};
  std::ifstream in(path, std::ios::binary);
  // e_ident has no terminating null after the magic, so the string is built from exactly four
  // bytes before it is compared.
  if (!in.read(reinterpret_cast<char*>(&h), sizeof h) || std::string(reinterpret_cast<char*>(h.e_ident), 4) != ELFMAG ||
      h.e_ident[EI_CLASS] != ELFCLASS64) {
    return 0;
  }
  return h.e_machine;
}

// The emulator takes the guest program as its first argument and passes on the rest, so {"--help"}
// becomes the program's path followed by "--help".
ProcessResult RunEmulated(const std::string& program, std::vector<std::string> args) {
  Subprocess::Options o;
  args.insert(args.begin(), program);
  o.args = args;
  o.env = {{"POD_NAMESPACE", "zorn-system"}};
  return Subprocess::Run(ZORN_QEMU_AARCH64, o, 60s);
}

TEST(Arm64UnderEmulation, ProgramsAreArm64AndPrintTheUsageOfTheirName) {
  // Asserted before anything runs, so a program built for the wrong machine is reported as such
  // and not as an odd emulator result.
  ASSERT_EQ(ElfMachine(kArm64Program), EM_AARCH64) << kArm64Program;
  struct Want {
    std::string name;
    std::string usage;
  };
  for (const Want& w : {Want{"zorn-bootstrapper", "Usage of zorn-bootstrapper-flags:\n"},
                        Want{"zorn-diagnose", "Usage of zorn-diagnose-flags:\n"}}) {
    SCOPED_TRACE(w.name);
    auto emulated = RunEmulated(std::string(ZORN_ARM64_BIN) + "/" + w.name, {"--help"});
    Subprocess::Options o;
    o.args = {"--help"};
    // Both runs need the same POD_NAMESPACE, because the usage text prints it as a default and the
    // two outputs are compared byte for byte.
    o.env = {{"POD_NAMESPACE", "zorn-system"}};
    auto native = Subprocess::Run(std::string(ZORN_BINARY_DIR) + "/bin/" + w.name, o);
    EXPECT_EQ(emulated.exit_code, 2) << emulated.err;
    // A result of 0 from rfind with start position 0 means that the text begins with the wanted
    // usage line.
    EXPECT_EQ(emulated.err.rfind(w.usage, 0), 0u) << emulated.err;
    EXPECT_EQ(emulated.err, native.err);
    EXPECT_EQ(emulated.out, native.out);
  }
}

TEST(Arm64UnderEmulation, AttachesAgainstTheFakes) {
  Sandbox sb;
  ASSERT_TRUE(sb.ok()) << sb.error();
  sb.program = kArm64Program;
  sb.launcher = {ZORN_QEMU_AARCH64};

  auto r = sb.Run(120s);
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_EQ(r.err, "");
  // The list fixes the number and the order of the calls, so one extra Get fails the test as
  // surely as a missing Update.
  EXPECT_EQ(sb.Calls(), (std::vector<std::string>{"Get", "Get", "Update", "Get", "GetManifest", "Get", "Update"}));
  auto agent = sb.mgmt().CurrentAgent();
  ASSERT_TRUE(agent.has_value());
  EXPECT_EQ(agent->status().phase(), agentpb::ATTACH_COMPLETE);
  EXPECT_EQ(agent->status().worker_node_count(), 3);
  auto events = sb.Events();
  // Asserted before the fields are read, so a missing event ends the test here with a clear cause.
  ASSERT_TRUE(events.count("AttachCluster"));
  EXPECT_EQ(events["AttachCluster"]["reason"], "Success");
  EXPECT_EQ(events["AttachCluster"]["message"], "agent has been applied successfully");
  auto cm = sb.kube().Get({"", "v1", "configmaps"}, kNamespace, "zorn-agent-config");
  ASSERT_TRUE(cm.has_value());
  EXPECT_EQ((*cm)["data"]["mode"], "attached");
}

}  // namespace
}  // namespace zorn::testfakes
