// progress.h - the line "packing: 12 of 40 files, 3.1 MiB of 10.0 MiB" that
// work taking longer than about a second shows on a terminal (patch-pack
// packing and checking, patch-runner decrypting and checking), so that a
// long run does not look hung. Nothing is shown when standard error is not
// a terminal: logs and pipes get no carriage-return clutter.
#ifndef PATCH_COMMON_PROGRESS_H
#define PATCH_COMMON_PROGRESS_H

#include <cstdint>
#include <cstdio>
#include <string>

class Progress {
 public:
  // Seconds on a steady clock.
  using Clock = double (*)();

  // `out` null: shows nothing. `clock` null: the monotonic clock.
  Progress(std::FILE* out, const std::string& verb, uint64_t files_total, uint64_t bytes_total,
           Clock clock = nullptr);
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void add_bytes(uint64_t n);
  void file_done();
  // Erases the line, if one is shown, before other output goes to the same
  // terminal; the next update draws it again.
  void hide();
  // Draws the final count and ends the line, if anything was shown.
  void finish();

 private:
  void update(bool force);
  void draw();

  std::FILE* out_;
  std::string verb_;
  uint64_t files_total_, bytes_total_;
  uint64_t files_done_ = 0, bytes_done_ = 0;
  Clock clock_;
  double start_;
  double last_draw_ = 0;
  bool ever_shown_ = false;
  size_t drawn_len_ = 0;  // characters on the line now; 0: nothing drawn
};

// Delays before the line first appears and between redraws, in seconds.
const double kProgressDelay = 1.0;
const double kProgressInterval = 0.2;

// The text of the line (no carriage return or newline).
std::string progress_text(const std::string& verb, uint64_t files_done, uint64_t files_total, uint64_t bytes_done,
                          uint64_t bytes_total);

// Seconds on the monotonic clock.
double monotonic_seconds();

// stderr when it is a terminal, else null.
std::FILE* progress_stream();

#endif
