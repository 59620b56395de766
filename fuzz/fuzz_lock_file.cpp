// The lock-file parser, against the rules written out here: the first line, split at spaces and
// tabs, starts with the holder's PID in decimal digits only, which counts from 1 to the largest
// pid_t; anything else there (a sign, a NUL, letters, nothing) names nobody, so that a lock
// file of an odd form is never taken for a dead holder's and removed. The name is the first
// line's second word ("PID name user"), else the second line trimmed, up to its first
// unprintable character and at most 64 characters.
//
// Input: the lock file's bytes.

#include "fuzz/fuzz_check.h"
#include "line/lock_file.h"

#include <limits>
#include <string>
#include <vector>

#include <sys/types.h>

namespace {

using fuzz::isTrimmed;
using fuzz::trim;

std::string line(const std::string &text, int number)
{
    std::size_t start = 0;
    for (int i = 0; i < number; ++i) {
        start = text.find('\n', start);
        if (start == std::string::npos)
            return {};
        ++start;
    }
    return text.substr(start, text.find('\n', start) - start);
}

std::vector<std::string> words(const std::string &text)
{
    std::vector<std::string> found;
    std::string word;
    for (char c : text + ' ') {
        if (!isTrimmed(c)) {
            word += c;
        } else if (!word.empty()) {
            found.push_back(word);
            word.clear();
        }
    }
    return found;
}

// Plain digits that fit a pid_t: the value; -1 otherwise.
long long plainNumber(const std::string &digits)
{
    if (digits.empty())
        return -1;
    long long value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return -1;
        value = value * 10 + (c - '0');
        if (value > std::numeric_limits<pid_t>::max())
            return -1; // leading zeros are no fault: "0000000059" is 59
    }
    return value;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    const auto holder = relay::parseLockFile(QByteArray(text.data(), qsizetype(text.size())));
    const std::vector<std::string> first = words(line(text, 0));
    const long long number = first.empty() ? -1 : plainNumber(first[0]);

    FUZZ_CHECK(holder.has_value() == (number > 0), "a PID above zero, and only that, names a holder");
    if (!holder)
        return 0;
    FUZZ_CHECK(holder->pid == number, "the PID read");
    FUZZ_CHECK(holder->name.size() <= 64, "name length");
    const std::string source = first.size() > 1 ? first[1] : trim(line(text, 1));
    const QString written = QString::fromUtf8(source.data(), qsizetype(source.size()));
    FUZZ_CHECK(written.startsWith(holder->name), "the name is the start of its word or line");
    for (const QChar c : holder->name)
        FUZZ_CHECK(c.isPrint(), "the name is printable");
    if (holder->name.size() < 64 && holder->name.size() < written.size())
        FUZZ_CHECK(!written.at(holder->name.size()).isPrint(), "the name stops at an unprintable character");
    return 0;
}
