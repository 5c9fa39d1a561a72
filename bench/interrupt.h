#pragma once
// Ctrl-C (SIGINT) and SIGTERM during a long benchmark: the first asks the
// run to stop after the step it is in, so that every child process and
// temporary directory is cleaned up; the second ends the process at once
// (its children get SIGKILL as it goes).

namespace drel::bench {

// Call at the start of main, before any other thread starts.
void watchInterrupts();
bool interrupted();

// Thrown between steps once a stop was asked for, to unwind what the run
// started.
struct Interrupted {};
void checkInterrupt();

}  // namespace drel::bench
