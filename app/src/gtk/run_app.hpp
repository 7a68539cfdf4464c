#pragma once
// The program's entry: builds the desktop shell from its pieces and runs it on the
// main thread until the program ends. Returns the exit code.

namespace corvane::gtk {

int run_app(int argc, char** argv);

}  // namespace corvane::gtk
