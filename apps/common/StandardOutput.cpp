/*
 * Collects printed text in a string kept with the calling process until it is taken.
 */
#include "StandardOutput.h"

#include <cstdarg>
#include <cstdio>

#include "Win32System.h"

namespace {

struct ProcessOutput {
    std::string text;
};

}  // namespace

// One call adds at most 1023 characters, the rest being cut off; without a current process the
// text is dropped.
void StandardPrintf(const char* format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (win32::Process* process = win32::CurrentProcess()) process->Data<ProcessOutput>().text += line;
}

std::string TakeStandardOutput() {
    win32::Process* process = win32::CurrentProcess();
    if (!process) return "";
    std::string text;
    text.swap(process->Data<ProcessOutput>().text);
    return text;
}
