// The lock-file parser, against the rules written out here: the first line, without the spaces
// around it and up to a NUL byte (it is read as a C string), is the holder's PID in decimal and
// counts only when above zero; the second line,
// trimmed, gives the name up to its first unprintable character and at most 64 characters.
// A first line with anything but digits and a sign names nobody.
//
// Input: the lock file's bytes.

#include "fuzz/fuzz_check.h"
#include "serial/lock_file.h"

#include <string>

namespace {

bool isTrimmed(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string trim(const std::string &text)
{
    std::size_t begin = 0, end = text.size();
    while (begin < end && isTrimmed(text[begin]))
        ++begin;
    while (end > begin && isTrimmed(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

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

// Plain digits, not too many for 64 bits: the value; -1 otherwise.
long long plainNumber(const std::string &digits)
{
    if (digits.empty() || digits.size() > 18)
        return -1;
    long long value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    const auto holder = relay::parseLockFile(QByteArray(text.data(), qsizetype(text.size())));
    const std::string wholeFirst = trim(line(text, 0));
    const std::string first = trim(wholeFirst.substr(0, wholeFirst.find('\0')));

    const long long number = plainNumber(first);
    if (number > 0) {
        FUZZ_CHECK(holder.has_value(), "a positive PID names a holder");
        FUZZ_CHECK(holder->pid == number, "the PID read");
    } else if (number == 0) {
        FUZZ_CHECK(!holder.has_value(), "PID 0 names nobody");
    }
    if (first.find_first_not_of("0123456789+-") != std::string::npos)
        FUZZ_CHECK(!holder.has_value(), "a first line that is not a number names nobody");
    if (!holder)
        return 0;

    FUZZ_CHECK(holder->pid > 0, "PID above zero");
    FUZZ_CHECK(holder->name.size() <= 64, "name length");
    const std::string second = trim(line(text, 1));
    const QString written = QString::fromUtf8(second.data(), qsizetype(second.size()));
    FUZZ_CHECK(written.startsWith(holder->name), "the name is the start of the second line");
    for (const QChar c : holder->name)
        FUZZ_CHECK(c.isPrint(), "the name is printable");
    if (holder->name.size() < 64 && holder->name.size() < written.size())
        FUZZ_CHECK(!written.at(holder->name.size()).isPrint(), "the name stops at an unprintable character");
    return 0;
}
