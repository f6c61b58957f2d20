#!/usr/bin/env bash
# Prints how many compilers to run at once: one per ~1.5 GB of free memory (the sources are
# template-heavy), at most one per core, at least two.
awk -v cores="$(nproc)" '/MemAvailable/ { j = int($2 / 1500000); if (j > cores) j = cores; if (j < 2) j = 2; print j }' /proc/meminfo
