/*
 * Appends messages stamped with monotonic milliseconds to a text log, reopening it for each one.
 */
#pragma once
#include <time.h>
#include <cstdio>
static inline double vtnow(){ timespec t; clock_gettime(CLOCK_MONOTONIC,&t); return t.tv_sec*1e3+t.tv_nsec/1e6; }
#define VT(what) do { if (FILE* vf = std::fopen("/tmp/vt.txt", "a")) { std::fprintf(vf, "VT %.3f %s\n", vtnow(), what); std::fclose(vf);} } while (0)
