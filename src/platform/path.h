// The board's one test of a path before it is used.
#pragma once

// True when stat on the path succeeds: a file, a directory or anything else the path names. No other test
// is made before a file is used.
bool path_exists(const char *path);
