// progress_line.h - while a run decrypts (or a check judges) its package,
// one line on the terminal says how far it has got: "decrypting: 12 of 40
// files, 3.1 MiB of 10.0 MiB", the same line patch-pack shows. It appears
// only when standard error is a terminal, after about a second, is redrawn
// in place at most five times a second by whichever thread has just
// counted a chunk or a file (no thread of its own: one core, one thread
// stays exactly that), and is cleared at the end. The console lines are a
// contract for logs and callers: off a terminal nothing changes at all.
//
// While the line is up, standard output and standard error go through
// streams that clear it before they write, so that no line of the run, nor
// of the crypto library, is ever glued to it.
#ifndef PATCH_RUNNER_PROGRESS_LINE_H
#define PATCH_RUNNER_PROGRESS_LINE_H

#include <cstdint>
#include <cstdio>

class ProgressLine {
 public:
  // Shows `verb` with the files and bytes decrypt_counts() counts from now
  // on, of `files_total` and `bytes_total`, from `delay` seconds on.
  ProgressLine(const char* verb, uint64_t files_total, uint64_t bytes_total, double delay);
  // Clears the line and gives the streams back.
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

 private:
  bool active_ = false;
  std::FILE* saved_out_ = nullptr;
  std::FILE* saved_err_ = nullptr;
};

#endif
