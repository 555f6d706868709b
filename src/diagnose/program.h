// The program zorn-diagnose, called from the executable's entry point.
#pragma once

namespace zorn::diagnose {

// Runs the program with the process's arguments and returns its exit status.
int Main(int argc, char** argv);

}  // namespace zorn::diagnose
