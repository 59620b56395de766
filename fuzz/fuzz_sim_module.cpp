// The simulator's module fed raw frames, check bytes and all: nearly all fail the check and
// must change nothing; those that pass are answered as the module's rules say.

#include "fuzz/module_model.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz::runModule(data, size, false);
    return 0;
}
