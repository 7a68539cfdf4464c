#pragma once
// The operating-system services the core needs, behind small interfaces. The
// Linux side (platform/linux) is our stand-in; the Windows side (platform/windows)
// follows the Windows APIs. Each service has a header of its own.

#include "platform/credentials.hpp"
#include "platform/files.hpp"
#include "platform/random.hpp"
#include "platform/system.hpp"
#include "platform/userenv.hpp"
