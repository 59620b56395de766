// The simulator's module fed frame bodies that get correct check bytes (some spoilt on
// purpose), so that the requests get past the check and into the module's rules.

#include "fuzz/module_model.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz::runModule(data, size, true);
    return 0;
}
