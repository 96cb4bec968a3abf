// The board's one test of a path before it is used.
#pragma once

// True when stat on the path succeeds: a file, a directory or anything else the path names. No other test
// is made before a file is used.
bool path_exists(const char *path);

// Removes a file an earlier run left behind, so that it cannot pass for this run's output: true when the
// path is gone (or was never there); otherwise prints "Cannot remove PATH: REASON" and returns false.
bool remove_stale_file(const char *path);
