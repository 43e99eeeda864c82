/*
 * Counts finished work and redraws one terminal line in place. Both counters feed update(), which
 * decides by the clock whether draw() runs. The length of the drawn text is shared state: draw()
 * pads by it, hide() blanks by it, and zero lets the next update skip the redraw interval.
 */
#include "progress.h"

#include <time.h>
#include <unistd.h>

#include "amounts.h"

double monotonic_seconds() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string progress_text(const std::string& verb, uint64_t files_done, uint64_t files_total, uint64_t bytes_done,
                          uint64_t bytes_total) {
  return verb + ": " + std::to_string(files_done) + " of " + counted(files_total, "file") + ", " +
         human_bytes(bytes_done) + " of " + human_bytes(bytes_total);
}

std::FILE* progress_stream() { return ::isatty(STDERR_FILENO) ? stderr : nullptr; }

// start_ is read through clock_, so clock_ must stay declared before it in the class: members are
// initialised in declaration order.
Progress::Progress(std::FILE* out, const std::string& verb, uint64_t files_total, uint64_t bytes_total, Clock clock)
    : out_(out),
      verb_(verb),
      files_total_(files_total),
      bytes_total_(bytes_total),
      clock_(clock != nullptr ? clock : monotonic_seconds),
      start_(clock_()) {}

void Progress::add_bytes(uint64_t n) {
  bytes_done_ += n;
  update(false);
}

void Progress::file_done() {
  ++files_done_;
  update(false);
}

void Progress::update(bool force) {
  if (out_ == nullptr) return;
  double now = clock_();
  // With updates at 0.4, 1.3 and 1.4 seconds after the start, only the one at 1.3 draws: the first
  // is within the delay, the last within the interval.
  if (!ever_shown_ && now - start_ < kProgressDelay) return;
  // Redrawing on every chunk would cost more than the work on a slow
  // terminal; after hide() the line comes back at once.
  if (!force && drawn_len_ != 0 && now - last_draw_ < kProgressInterval) return;
  last_draw_ = now;
  ever_shown_ = true;
  draw();
}

void Progress::draw() {
  std::string line = progress_text(verb_, files_done_, files_total_, bytes_done_, bytes_total_);
  // Pad over the rest of a longer earlier line.
  size_t len = line.size();
  if (len < drawn_len_) line.append(drawn_len_ - len, ' ');
  std::fprintf(out_, "\r%s", line.c_str());
  std::fflush(out_);
  drawn_len_ = len;
}

void Progress::hide() {
  if (out_ == nullptr || drawn_len_ == 0) return;
  // The second carriage return leaves the cursor in the first column for whatever is printed next.
  std::fprintf(out_, "\r%s\r", std::string(drawn_len_, ' ').c_str());
  std::fflush(out_);
  drawn_len_ = 0;
}

// Tests ever_shown_ rather than the drawn length, so a line hidden just before still gets its
// final count.
void Progress::finish() {
  if (out_ == nullptr || !ever_shown_) return;
  draw();
  std::fputc('\n', out_);
  std::fflush(out_);
  drawn_len_ = 0;
}
