#pragma once
#include <cstddef>

namespace corvane::platform {

// Fills the buffer from the OS random generator in one call; false on failure.
bool os_random(unsigned char* buffer, std::size_t size);

}  // namespace corvane::platform
