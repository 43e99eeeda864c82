// marker.h - the marker file that tells whatever watches it on the device
// that a package failed (by default /mnt/ramdisk/remove_quib, a build
// setting). The run creates it, or renews its times as touch does, and
// never removes it.
#ifndef PATCH_RUNNER_MARKER_H
#define PATCH_RUNNER_MARKER_H

// Creates the marker at `marker`, or renews its times, but never through a
// link at its name and never on a file with another name: where others may
// write in its directory, a planted symbolic or hard link would have us
// create or renew a file of their choosing. Never truncates what is there.
// Prints one line when the marker is left alone or cannot be touched.
// Nothing here allocates (it runs after memory ran out too).
void touch_marker(const char* marker);

#endif
