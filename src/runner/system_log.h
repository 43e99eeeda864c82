// system_log.h - the trace a run leaves on the device: one line per run in
// the system log (syslog(3), facility daemon, ident "patch-runner"), with
// what came of the run and why, so that it is known after the package is
// gone. Where the device has no system log (no /dev/log), nothing is
// written and nothing is said.
#ifndef PATCH_RUNNER_SYSTEM_LOG_H
#define PATCH_RUNNER_SYSTEM_LOG_H

#include <string>

// How much a line matters to whoever reads the log.
enum class LogLevel {
  kInfo,     // applied, or applied already
  kWarning,  // refused: nothing was touched
  kError,    // not applied: the package was removed, the marker touched
};

// Writes `line` (printable, no line end) to the system log as one entry.
void log_run(LogLevel level, const std::string& line);

#endif
