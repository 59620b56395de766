// The comm.ports parser, against a reading of its rules written out here: one line per port,
// LF or CR LF; a '#' at the start or after a space or tab begins a comment; "COMn" in any case
// with n from 1 to 16 without leading zeros, spaces or tabs around '=', then an absolute path
// without control characters, or a network device (a name starting "tcp://" or "modbus-tcp://",
// taken when the device-name reader takes it: fuzz_mbap checks that reader on its own);
// the first line for a port counts; every other line that is not blank warns, by its number.
//
// Input: the file's bytes.

#include "fuzz/fuzz_check.h"
#include "modbus/network_device.h"
#include "line/port_names.h"

#include <cctype>
#include <map>
#include <string>
#include <vector>

namespace {

using fuzz::trim;

struct Model {
    std::map<int, std::string> devices;
    std::vector<int> warned;
};

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string withoutComment(const std::string &line)
{
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '#' && (i == 0 || isBlank(line[i - 1])))
            return line.substr(0, i);
    }
    return line;
}

// Gives 0 for a line that names no usable port; device is set for one that does.
int portOf(const std::string &line, std::string &device)
{
    if (line.size() < 3 || std::tolower(uchar(line[0])) != 'c' || std::tolower(uchar(line[1])) != 'o'
        || std::tolower(uchar(line[2])) != 'm')
        return 0;
    std::size_t i = 3;
    std::string digits;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9')
        digits += line[i++];
    while (i < line.size() && isBlank(line[i]))
        ++i;
    if (digits.empty() || i >= line.size() || line[i] != '=')
        return 0;
    ++i;
    while (i < line.size() && isBlank(line[i]))
        ++i;
    if (digits[0] == '0' || digits.size() > 2)
        return 0;
    const int port = std::stoi(digits);
    device = line.substr(i);
    if (port > 16 || device.empty())
        return 0;
    const bool network = device.rfind("tcp://", 0) == 0 || device.rfind("modbus-tcp://", 0) == 0;
    if (network ? !relay::parseNetworkDevice(device).device : device[0] != '/')
        return 0;
    for (char c : device) {
        if (uchar(c) < 0x20 || uchar(c) == 0x7f)
            return 0;
    }
    return port;
}

Model modelParse(const std::string &text)
{
    Model model;
    std::size_t start = 0;
    for (int number = 1;; ++number) {
        const std::size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        line = trim(withoutComment(line));
        if (!line.empty()) {
            std::string device;
            const int port = portOf(line, device);
            if (port == 0 || model.devices.count(port))
                model.warned.push_back(number);
            else
                model.devices[port] = device;
        }
        if (end == std::string::npos)
            return model;
        start = end + 1;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    const relay::CommPortsTable table = relay::parseCommPorts(QByteArray(text.data(), qsizetype(text.size())));
    const Model model = modelParse(text);

    FUZZ_CHECK(std::size_t(table.devices.size()) == model.devices.size(), "number of ports named");
    for (const auto &[port, device] : model.devices) {
        FUZZ_CHECK(table.devices.contains(port), "port named");
        FUZZ_CHECK(table.devices.value(port) == QString::fromUtf8(device.data(), qsizetype(device.size())), "device");
    }
    FUZZ_CHECK(std::size_t(table.warnings.size()) == model.warned.size(), "number of warnings");
    for (std::size_t i = 0; i < model.warned.size(); ++i) {
        FUZZ_CHECK(table.warnings[qsizetype(i)].line == model.warned[i], "line of a warning");
        FUZZ_CHECK(!table.warnings[qsizetype(i)].text.isEmpty(), "a warning says what is wrong");
    }
    return 0;
}
