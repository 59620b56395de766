// The comm.set reader, against a reading of the file's rules written out here: two fields, each
// ending at a comma, CR, LF or CR LF; spaces before a field skipped; then decimal digits up to
// 32767 for the port and 2147483647 for the baud rate, anything else 0.
//
// Input: the file's bytes.

#include "fuzz/fuzz_check.h"
#include "config/settings_file.h"

#include <string>

namespace {

// The field starting at pos; pos moves past its end and one line end.
std::string nextField(const std::string &bytes, std::size_t &pos)
{
    std::string field;
    while (pos < bytes.size()) {
        const char c = bytes[pos++];
        if (c == ',' || c == '\n')
            return field;
        if (c == '\r') {
            if (pos < bytes.size() && bytes[pos] == '\n')
                ++pos;
            return field;
        }
        field += c;
    }
    return field;
}

long long modelValue(const std::string &field, long long limit)
{
    const std::size_t first = field.find_first_not_of(' ');
    if (first == std::string::npos)
        return 0;
    const std::string digits = field.substr(first);
    if (digits.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    const std::size_t significant = digits.find_first_not_of('0');
    if (significant == std::string::npos)
        return 0;
    if (digits.size() - significant > 10)
        return 0;
    const long long value = std::stoll(digits.substr(significant));
    return value > limit ? 0 : value;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string bytes(reinterpret_cast<const char *>(data), size);
    const relay::CommSetting setting = relay::parseCommSet(QByteArray(bytes.data(), qsizetype(bytes.size())));
    std::size_t pos = 0;
    const long long port = modelValue(nextField(bytes, pos), 32767);
    const long long rate = modelValue(nextField(bytes, pos), 2147483647);
    FUZZ_CHECK(setting.CommNum == port, "port number");
    FUZZ_CHECK(setting.CommRate == rate, "baud rate");
    FUZZ_CHECK(setting.CommNum >= 0 && setting.CommRate >= 0, "never negative");
    return 0;
}
