#include "platform/random.hpp"

// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <limits>

#include "platform/windows/random_source.hpp"

namespace corvane::platform {

namespace {

// BOOL WINAPI ProcessPrng(PBYTE data, SIZE_T size): never fails by contract.
using ProcessPrngFn = BOOL(WINAPI*)(PBYTE, SIZE_T);

// The library has no import library in every tool chain, and older systems (and
// wine) lack it, so the function is looked up once at run time.
ProcessPrngFn process_prng() {
  static const ProcessPrngFn fn = [] {
    HMODULE lib = ::LoadLibraryExW(L"bcryptprimitives.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!lib) return ProcessPrngFn{};
    return reinterpret_cast<ProcessPrngFn>(
        reinterpret_cast<void*>(::GetProcAddress(lib, "ProcessPrng")));
  }();
  return fn;
}

}  // namespace

namespace win {
RandomSource random_source() {
  return process_prng() ? RandomSource::process_prng : RandomSource::bcrypt_gen_random;
}
}  // namespace win

bool os_random(unsigned char* buffer, std::size_t size) {
  if (size == 0) return true;
  if (ProcessPrngFn fn = process_prng()) return fn(buffer, size) != FALSE;
  if (size > std::numeric_limits<ULONG>::max()) return false;
  return BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, buffer, static_cast<ULONG>(size),
                                          BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

}  // namespace corvane::platform
