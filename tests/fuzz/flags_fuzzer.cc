// The command line: the program's own flag sets (log level and format, the management-service
// settings with their durations and floats, the access Secret), parsed from arguments, and the
// poll interval computed from the parsed durations and jitter.
// Input: arguments separated by NUL bytes; the last byte picks the jitter draw.
#include <sstream>

#include "base/duration.h"
#include "base/environment.h"
#include "flags/flag_set.h"
#include "framework/atrium/connection.h"
#include "framework/atrium/settings.h"
#include "framework/auth/settings.h"
#include "fuzz/fuzz_support.h"
#include "logconfig/config.h"

using namespace zorn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const double draw = data[size - 1] / 256.0;
  const std::string_view text = fuzz::AsText(data, size - 1);

  std::vector<std::string> args;
  for (auto& a : fuzz::SplitParts(text, 16)) {
    if (!a.empty()) args.push_back(a);
  }
  for (const auto& a : args) {
    auto d = base::ParseDuration(a);
    if (!d.ok()) continue;
    // The written form reads back as the same duration.
    auto again = base::ParseDuration(base::FormatDuration(*d));
    fuzz::Require(again.ok() && *again == *d);
  }

  // The defaults of an empty environment: the machine's own never count.
  static const base::InMemoryEnvironment kEnv;
  logconfig::Config log = logconfig::DefaultConfig();
  auto atrium_config = std::make_shared<framework::atrium::AtriumConfig>(framework::atrium::DefaultAtriumConfig(kEnv));
  framework::auth::AuthConfig auth = framework::auth::DefaultAuthConfig(kEnv);
  flags::FlagSet fs("zorn-bootstrapper");
  fs.AddFlagSet(log.Flags());
  fs.AddFlagSet(atrium_config->Flags(kEnv));
  fs.AddFlagSet(auth.Flags(kEnv));
  std::ostringstream sink;
  fs.SetOutput(&sink, &sink);
  if (!fs.Parse(args).ok()) return 0;

  // Two rounds of polling: the second waits the jittered interval.
  int calls = 0;
  framework::atrium::PollHooks hooks{[](const base::Context&, std::chrono::nanoseconds) {}, [draw] { return draw; }};
  auto ctx = framework::atrium::NewConnectionWithHooks(atrium_config, std::nullopt, logconfig::Logger(), hooks);
  ctx->Poll(base::Context::Background(), [&]() -> base::Status {
    if (++calls == 2) ctx->Exit();
    return base::Ok();
  });
  return 0;
}
