// stop_signal.h - termination signals that wait for a safe point. A file
// being decrypted in place is half plaintext until its last chunk is
// written: a SIGTERM (or INT, HUP, QUIT) that arrived then and ended the
// process at once would leave it so. While deferred, such a signal is only
// noted; the work checks stop_requested() between files and, once the file
// at hand is whole again, ends the process by the very signal.
#ifndef PATCH_COMMON_STOP_SIGNAL_H
#define PATCH_COMMON_STOP_SIGNAL_H

// From now on, TERM, INT, HUP and QUIT are noted instead of acted on.
void defer_stop_signals();

// Whether one of them arrived since defer_stop_signals().
bool stop_requested();

// Ends the process by the signal that arrived, with its default action
// (nothing when none did).
void stop_now();

#endif
