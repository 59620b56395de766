// The simulator's framer fed a byte stream in pieces, some followed by a quiet line: a request
// whose first bytes give its length ends as soon as that many bytes have come and its CRC holds,
// without waiting for the line to go quiet, and so does the next one behind it; every quiet
// line after other bytes ends exactly one frame holding them, cut at 512 bytes; bytes without
// a quiet line after them end nothing else.
//
// Input: pieces, each a control byte (low 6 bits: length; bit 7: the line goes quiet after
// the piece) and that many bytes.

#include "fuzz/fuzz_check.h"
#include "modbus/rtu_frame.h"
#include "sim/request_framer.h"

#include <QCoreApplication>

#include <algorithm>
#include <vector>

namespace {

constexpr std::size_t kLongestFrame = 512;

QCoreApplication *application()
{
    static int argc = 1;
    static char name[] = "fuzz_sim_framer";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return &app;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    application();
    // No silence: it has passed once the event loop turns.
    relay::sim::RequestFramer framer(std::chrono::microseconds(0));
    std::vector<QByteArray> frames;
    std::vector<double> times;
    QObject::connect(&framer, &relay::sim::RequestFramer::frameComplete,
                     [&](const QByteArray &frame, double firstByteTime) {
                         frames.push_back(frame);
                         times.push_back(firstByteTime);
                     });

    QByteArray pending;
    std::size_t expected = 0; // frames the framer should have given so far
    auto takeWholeRequests = [&] {
        while (!pending.isEmpty()) {
            const auto *bytes = reinterpret_cast<const std::uint8_t *>(pending.constData());
            const auto length = relay::expectedRequestSize(bytes, std::size_t(pending.size()));
            if (!length || std::size_t(pending.size()) < *length || !relay::RtuFrame::crcHolds(bytes, *length))
                return;
            FUZZ_CHECK(frames.size() > expected, "a whole request ends at once");
            FUZZ_CHECK(frames[expected] == pending.left(qsizetype(*length)), "the request as it came");
            ++expected;
            pending.remove(0, qsizetype(*length));
        }
    };
    auto quietLine = [&] {
        for (int pass = 0; pass < 20 && frames.size() == expected && !pending.isEmpty(); ++pass)
            QCoreApplication::processEvents();
        if (pending.isEmpty()) {
            FUZZ_CHECK(frames.size() == expected, "no frame without bytes");
            return;
        }
        FUZZ_CHECK(frames.size() == expected + 1, "one frame per quiet line");
        FUZZ_CHECK(frames.back() == pending, "the frame holds the bytes since the last one");
        ++expected;
        pending.clear();
    };

    std::size_t at = 0;
    while (at < size) {
        const std::uint8_t control = data[at++];
        const std::size_t length = std::min<std::size_t>(control & 0x3F, size - at);
        const QByteArray piece(reinterpret_cast<const char *>(data + at), qsizetype(length));
        at += length;
        framer.take(piece);
        pending.append(piece.left(qsizetype(kLongestFrame) - pending.size()));
        takeWholeRequests();
        FUZZ_CHECK(frames.size() == expected, "nothing else ends before the line is quiet");
        FUZZ_CHECK(expected < 2 || times[expected - 1] >= times[expected - 2], "first-byte times in order");
        if (control & 0x80)
            quietLine();
    }
    quietLine();
    return 0;
}
