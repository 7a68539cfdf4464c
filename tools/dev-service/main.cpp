// corvane-dev-service: the local stand-in of the Corvane service as a process.
//
//   corvane-dev-service [--port N] [--api-port N] [--port-file F] [options]
//
// Runs until SIGINT or SIGTERM (on Windows: Ctrl+C or Ctrl+Break). Modes can be switched
// while it runs through POST /__dev/config (see README.md).

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "dev_service.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

// Prints the option summary to stderr. main calls it for --help, then exits 0, and for an unknown
// argument, then exits 2.
void usage() {
  std::cerr
      << "usage: corvane-dev-service [options]\n"
         "  --port N            site port, and the API host too unless --api-port (0: free)\n"
         "  --api-port N        serve the API host (/v1) on a port of its own (0: free)\n"
         "  --port-file F       write the bound port (then the API port on a second line when\n"
         "                      split) to F once listening\n"
         "  --api-key K         the accepted API key (\"\" accepts any; default cv-dev-key)\n"
         "  --events N          text deltas per streamed answer (default 8)\n"
         "  --event-bytes N     text bytes per delta (default 16)\n"
         "  --delay-ms N        pause before each delta (default 0)\n"
         "  --interval N        device-code poll interval in seconds (default 5)\n"
         "  --expires-in N      device-code lifetime in seconds (default 900)\n"
         "  --auto-approve      approve every device code at its first poll\n"
         "  --key-limit         approved codes answer key_limit\n"
         "  --balance N         account balance in micro-dollars (default 25000000)\n"
         "  --unlimited         the account is unlimited\n"
         "  --threads N         threads serving requests (default 1)\n";
}

// Writes the text to path plus ".tmp" and renames that over path, so a process watching for the
// file reads either nothing or the full port list. Returns false if the flush or the rename fails.
bool write_port_file(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    // A failed open or write shows up here through the stream state, since nothing earlier checks
    // the stream.
    if (!out.flush()) return false;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  return !ec;
}

#ifdef _WIN32
// Set from the console's control handler, which runs on a thread of its own.
HANDLE stop_event = nullptr;

// Runs on the console's own handler thread, so it only signals the event main waits on. Returning
// FALSE for other control events leaves them to the next handler in the chain.
BOOL WINAPI on_console_stop(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
  SetEvent(stop_event);
  return TRUE;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  corvane::dev::Config cfg;
  long port = 0;
  std::optional<long> api_port;
  std::string port_file;
  // Reads the flag's value from the next argument, advancing i, as a base-10 integer that must
  // fill the whole argument and not be negative. On failure it prints an error and exits with
  // status 2. For "--port 80x", strtoll stops at x, so *end is not the terminator and the run
  // ends.
  auto number = [&](int& i, std::string_view flag) -> long long {
    if (i + 1 >= argc) {
      std::cerr << flag << " needs a value\n";
      std::exit(2);
    }
    char* end = nullptr;
    long long v = std::strtoll(argv[++i], &end, 10);
    if (!end || *end != '\0' || v < 0) {
      std::cerr << flag << ": not a number: " << argv[i] << "\n";
      std::exit(2);
    }
    return v;
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--port") {
      port = static_cast<long>(number(i, a));
    } else if (a == "--api-port") {
      api_port = static_cast<long>(number(i, a));
    } else if (a == "--port-file" && i + 1 < argc) {
      port_file = argv[++i];
    } else if (a == "--api-key" && i + 1 < argc) {
      cfg.api_key = argv[++i];
    } else if (a == "--events") {
      cfg.stream.events = static_cast<std::size_t>(number(i, a));
    } else if (a == "--event-bytes") {
      cfg.stream.event_bytes = static_cast<std::size_t>(number(i, a));
    } else if (a == "--delay-ms") {
      cfg.stream.delay = std::chrono::milliseconds(number(i, a));
    } else if (a == "--interval") {
      cfg.device.interval = static_cast<uint64_t>(number(i, a));
    } else if (a == "--expires-in") {
      cfg.device.expires_in = static_cast<uint64_t>(number(i, a));
    } else if (a == "--auto-approve") {
      cfg.device.auto_approve = true;
    } else if (a == "--key-limit") {
      cfg.device.key_limit = true;
    } else if (a == "--balance") {
      cfg.account.balance_micro = number(i, a);
    } else if (a == "--unlimited") {
      cfg.account.unlimited = true;
    } else if (a == "--threads") {
      cfg.threads = static_cast<unsigned>(number(i, a));
    } else if (a == "--help" || a == "-h") {
      usage();
      return 0;
    } else {
      std::cerr << "unknown argument: " << a << "\n";
      usage();
      return 2;
    }
  }
  // number rejects only negatives, so the upper bound of a TCP port is checked here before the
  // narrowing to uint16_t; 0 asks for any free port.
  if (port > 65535 || (api_port && *api_port > 65535)) {
    std::cerr << "port out of range\n";
    return 2;
  }

#ifdef _WIN32
  // Manual-reset event, created unsignaled, so it stays signaled once the handler sets it.
  stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!stop_event || !SetConsoleCtrlHandler(on_console_stop, TRUE)) {
    std::cerr << "corvane-dev-service: cannot wait for Ctrl+C\n";
    return 1;
  }
#else
  // Block the stop signals before the service's threads exist, so that they inherit the
  // mask and the main thread alone receives them in sigwait.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
#endif

  corvane::dev::DevService svc(cfg);
  try {
    // Any --api-port, even 0, selects the split layout with the API host on a listener of its own.
    if (api_port)
      svc.start_split(static_cast<uint16_t>(port), static_cast<uint16_t>(*api_port));
    else
      svc.start(static_cast<uint16_t>(port));
  } catch (const std::exception& e) {
    std::cerr << "corvane-dev-service: cannot listen: " << e.what() << "\n";
    return 1;
  }
  // The site port is written first, and the API port comes second only when split. With port 0
  // requested, the port file is meant to carry the number the system chose.
  std::string ports = std::to_string(svc.port()) + "\n";
  if (api_port) ports += std::to_string(svc.api_port()) + "\n";
  if (!port_file.empty() && !write_port_file(port_file, ports)) {
    std::cerr << "corvane-dev-service: cannot write " << port_file << "\n";
    return 1;
  }
  // The second output line is a ready-made pair of environment assignments holding the site and
  // API URLs.
  std::cout << "corvane-dev-service: site " << svc.site_url() << ", api " << svc.api_url()
            << "\n  CORVANE_CONNECT_SITE=" << svc.site_url()
            << " CORVANE_CONNECT_API=" << svc.api_url() << "\n"
            << std::flush;

#ifdef _WIN32
  WaitForSingleObject(stop_event, INFINITE);
#else
  int sig = 0;
  // The two signals are blocked in every thread, so sigwait takes the next pending SIGINT or
  // SIGTERM instead of a handler running.
  sigwait(&stop_signals, &sig);
#endif
  // Reached after the first stop request; stops the service and exits with status 0.
  svc.stop();
  return 0;
}
