#pragma once

namespace relay {

// Every program here exits with this for a command line it cannot use, as most tools do.
constexpr int UsageExitCode = 2;

} // namespace relay
