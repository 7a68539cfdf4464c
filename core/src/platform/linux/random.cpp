/*
 * Fills a buffer from getrandom, calling it again after each partial read until every byte is
 * written.
 */
#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>

namespace corvane::platform {

bool os_random(unsigned char* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::getrandom(buffer + done, size - done, 0);
    if (n < 0) {
      // An interrupted call is retried; any other error fails.
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace corvane::platform
