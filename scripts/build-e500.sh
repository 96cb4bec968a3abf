#!/usr/bin/env bash
# Builds the e500 machine of the simulator (the PowerPC kernel, busybox and the board's programs) into
# build-e500/; see sim/e500/build.sh. Rebuilds only what changed; `scripts/build-e500.sh -j2` limits the jobs.
exec "$(dirname "$0")/../sim/e500/build.sh" "$@"
