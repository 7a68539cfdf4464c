#pragma once
// The program's entry: builds the desktop shell from its pieces and runs it on the
// main thread until the program ends. Returns the exit code.

namespace corvane::win32 {

int run_app();

}  // namespace corvane::win32
