/*
 * Entry point: passes the command line to run_app and returns its exit status.
 */
#include "run_app.hpp"

int main(int argc, char** argv) {
  return corvane::gtk::run_app(argc, argv);
}
