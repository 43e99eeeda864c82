#include "progress_line.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "decrypt.h"
#include "progress.h"

namespace {

// What the line shows, and where it stands. One line at a time: whoever
// draws it or writes past it holds the lock.
struct Line {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  const char* verb = "";
  uint64_t files_total = 0, bytes_total = 0;
  uint64_t files_start = 0, bytes_start = 0;
  double start = 0, delay = 0;
  double last_draw = -1;  // never drawn
  size_t drawn = 0;       // characters on the terminal now; 0: none
};
Line g_line;

// All of it, or as much as the descriptor takes.
size_t write_all(int fd, const char* buf, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::write(fd, buf + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

// With the lock held.
void clear_line() {
  if (g_line.drawn == 0) return;
  std::string blank = "\r" + std::string(g_line.drawn, ' ') + "\r";
  write_all(STDERR_FILENO, blank.data(), blank.size());
  g_line.drawn = 0;
}

// Called by the thread that has just counted. A thread that finds the line
// being drawn or written past goes on with its work.
void redraw() {
  const int saved = errno;
  if (pthread_mutex_trylock(&g_line.lock) != 0) return;
  const double now = monotonic_seconds();
  // Redrawn five times a second at most: more would cost a slow terminal
  // more than it tells. A line cleared for a write comes back at once.
  if (now - g_line.start >= g_line.delay && (g_line.drawn == 0 || now - g_line.last_draw >= 0.2)) {
    std::string text = progress_text(g_line.verb, decrypt_counts().files.load() - g_line.files_start,
                                     g_line.files_total, decrypt_counts().bytes.load() - g_line.bytes_start,
                                     g_line.bytes_total);
    const size_t len = text.size();
    // Padded over the rest of a longer line before it.
    if (len < g_line.drawn) text.append(g_line.drawn - len, ' ');
    text.insert(0, "\r");
    write_all(STDERR_FILENO, text.data(), text.size());
    g_line.drawn = len;
    g_line.last_draw = now;
  }
  pthread_mutex_unlock(&g_line.lock);
  errno = saved;
}

// What the run writes to the descriptor in the cookie, the line cleared
// first.
ssize_t write_clearing(void* cookie, const char* buf, size_t size) {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(cookie));
  pthread_mutex_lock(&g_line.lock);
  clear_line();
  const size_t done = write_all(fd, buf, size);
  pthread_mutex_unlock(&g_line.lock);
  return done == 0 && size > 0 ? -1 : static_cast<ssize_t>(done);
}

std::FILE* clearing_stream(int fd, int buffering) {
  cookie_io_functions_t io = {nullptr, write_clearing, nullptr, nullptr};
  std::FILE* f = ::fopencookie(reinterpret_cast<void*>(static_cast<intptr_t>(fd)), "w", io);
  if (f != nullptr) std::setvbuf(f, nullptr, buffering, 0);
  return f;
}

}  // namespace

ProgressLine::ProgressLine(const char* verb, uint64_t files_total, uint64_t bytes_total, double delay) {
  if (::isatty(STDERR_FILENO) != 1) return;
  std::FILE* out = clearing_stream(STDOUT_FILENO, _IOLBF);
  std::FILE* err = clearing_stream(STDERR_FILENO, _IONBF);
  // Without them the run goes on without the line.
  if (out == nullptr || err == nullptr) {
    if (out != nullptr) std::fclose(out);
    if (err != nullptr) std::fclose(err);
    return;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  saved_out_ = stdout;
  saved_err_ = stderr;
  stdout = out;
  stderr = err;
  g_line.verb = verb;
  g_line.files_total = files_total;
  g_line.bytes_total = bytes_total;
  g_line.files_start = decrypt_counts().files.load();
  g_line.bytes_start = decrypt_counts().bytes.load();
  g_line.start = monotonic_seconds();
  g_line.delay = delay;
  g_line.last_draw = -1;
  g_line.drawn = 0;
  decrypt_counts().changed.store(redraw);
  active_ = true;
}

ProgressLine::~ProgressLine() {
  if (!active_) return;
  // No thread counts any more: the walk has ended and waited for its parts.
  decrypt_counts().changed.store(nullptr);
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  std::fflush(out);
  std::fflush(err);
  stdout = saved_out_;
  stderr = saved_err_;
  std::fclose(out);
  std::fclose(err);
  pthread_mutex_lock(&g_line.lock);
  clear_line();
  pthread_mutex_unlock(&g_line.lock);
}
