// The simulator's framer fed a byte stream in pieces, some followed by a quiet line: every
// quiet line after bytes ends exactly one frame holding the bytes since the last one, cut
// at 512 bytes; bytes without a quiet line after them end no frame.
//
// Input: pieces, each a control byte (low 6 bits: length; bit 7: the line goes quiet after
// the piece) and that many bytes.

#include "fuzz/fuzz_check.h"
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
    // A quiet gap of 0 ms: the gap has passed once the event loop turns.
    relay::sim::RequestFramer framer(0);
    std::vector<QByteArray> frames;
    std::vector<double> times;
    QObject::connect(&framer, &relay::sim::RequestFramer::frameComplete,
                     [&](const QByteArray &frame, double firstByteTime) {
                         frames.push_back(frame);
                         times.push_back(firstByteTime);
                     });

    QByteArray pending;
    bool anyBytes = false;
    auto quietLine = [&] {
        const std::size_t before = frames.size();
        for (int pass = 0; pass < 20 && frames.size() == before; ++pass)
            QCoreApplication::processEvents();
        if (!anyBytes) {
            FUZZ_CHECK(frames.size() == before, "no frame without bytes");
            return;
        }
        FUZZ_CHECK(frames.size() == before + 1, "one frame per quiet line");
        FUZZ_CHECK(frames.back() == pending, "the frame holds the bytes since the last one");
        FUZZ_CHECK(before == 0 || times[before] >= times[before - 1], "first-byte times in order");
        pending.clear();
        anyBytes = false;
    };

    std::size_t at = 0;
    while (at < size) {
        const std::uint8_t control = data[at++];
        const std::size_t length = std::min<std::size_t>(control & 0x3F, size - at);
        const QByteArray piece(reinterpret_cast<const char *>(data + at), qsizetype(length));
        at += length;
        framer.take(piece);
        if (!piece.isEmpty()) {
            anyBytes = true;
            pending.append(piece.left(qsizetype(kLongestFrame) - pending.size()));
        }
        if (control & 0x80)
            quietLine();
    }
    quietLine();
    return 0;
}
