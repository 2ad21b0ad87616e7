// A program's standard output. The suite's programs are window programs: what they print has no console,
// so it is kept per process, where a test or the command line can read it.
#pragma once

#include <string>

// printf into the calling process's standard output.
void StandardPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// What the calling process has printed so far; taking it empties it.
std::string TakeStandardOutput();
