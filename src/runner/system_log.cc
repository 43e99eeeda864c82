#include "system_log.h"

#include <syslog.h>

void log_run(LogLevel level, const std::string& line) {
  int priority = LOG_INFO;
  if (level == LogLevel::kWarning) priority = LOG_WARNING;
  if (level == LogLevel::kError) priority = LOG_ERR;
  // No LOG_CONS: a device without a system log gets nothing on its
  // console either. The library's socket is close-on-exec, and closed
  // again at once: the run starts nothing after this.
  ::openlog("patch-runner", LOG_PID, LOG_DAEMON);
  ::syslog(priority, "%s", line.c_str());
  ::closelog();
}
