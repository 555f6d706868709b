// The process-wide cancellation context tied to termination signals.
#pragma once

#include "base/context.h"

namespace zorn::framework::signal {

// Returns the one process-wide context. The first call (exactly once, even when several threads
// call at the same time) creates a cancellable context and starts watching SIGINT and SIGTERM:
// the first such signal cancels the context, the second ends the process at once with exit
// status 1, writing nothing. Before the first call these signals have their default effect.
//
// The watch works whichever thread receives the signal, so threads started before the first
// call are fine; still, the entry point calls this first thing so that a termination request
// always reaches the context.
base::Context GetContextWithOSSignalHandler();

}  // namespace zorn::framework::signal
