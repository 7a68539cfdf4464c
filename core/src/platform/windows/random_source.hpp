#pragma once

namespace corvane::platform::win {

// Which generator os_random uses: ProcessPrng of bcryptprimitives.dll where the
// system has it, else the system-preferred generator of BCryptGenRandom.
enum class RandomSource { process_prng, bcrypt_gen_random };
RandomSource random_source();

}  // namespace corvane::platform::win
