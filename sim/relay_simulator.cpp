/*
 * Turns requests from a line into timed replies. Raw bytes go through the framer, while frames
 * that arrive whole skip it; both paths meet in onFrame, which passes the frame to the bus and
 * queues either the replies or a notice that none came. One timer serves that queue, aimed at its
 * earliest entry, and sendDueReplies both empties what is due and sets the timer again. The line
 * is held by reference, so it must outlive the simulator.
 */
#include "sim/relay_simulator.h"

#include "common/frame_line.h"
#include "common/log_categories.h"
#include "modbus/line_timing.h"
#include "sim/state_file.h"

#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

namespace relay::sim {
namespace {

// What --noise puts on the line before a reply.
constexpr char NoiseByte = char(0xFF);

QByteArray toBytes(const Bytes &bytes)
{
    return QByteArray(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size()));
}

Bytes fromBytes(const QByteArray &bytes)
{
    return Bytes(bytes.begin(), bytes.end());
}

QString ignoredBecause(const BusOutcome &outcome, const QByteArray &frame)
{
    switch (outcome.fate) {
    case RequestFate::TooShort: return QStringLiteral("too short");
    case RequestFate::BadCrc: return QStringLiteral("bad CRC");
    // The cast keeps a station such as 0xF0 from turning negative where char is signed; station 10
    // reads as 0A.
    default: return QStringLiteral("station %1").arg(QString::number(quint8(frame[0]), 16).rightJustified(2, QLatin1Char('0')).toUpper());
    }
}

std::vector<std::uint8_t> stationsOf(const SimOptions &options)
{
    return std::vector<std::uint8_t>(options.addresses.begin(), options.addresses.end());
}

} // namespace

RelaySimulator::RelaySimulator(ByteLine &line, const SimOptions &options, const ChannelStates &channels)
    : m_line(line), m_options(options), m_bus(stationsOf(options), channels),
      m_framer(frameSilence(options.baud)), m_log(options.quiet)
{
    // Filled in the order the bus builds its modules, so a bus index also finds the delay. An
    // address with its own entry uses it even when that is 0.
    for (const int address : options.addresses) {
        const auto own = options.faults.delayOfAddress.find(address);
        m_moduleDelays.push_back(own == options.faults.delayOfAddress.end() ? options.faults.delayMs : own->second);
    }
    connect(&m_replyTimer, &PreciseTimer::timeout, this, &RelaySimulator::sendDueReplies);
    connect(&m_line, &ByteLine::received, this, &RelaySimulator::onBytes);
    connect(&m_line, &ByteLine::frameReceived, this, &RelaySimulator::onWholeFrame);
    connect(&m_framer, &RequestFramer::frameComplete, this, &RelaySimulator::onFrame);
}

void RelaySimulator::onBytes(const QByteArray &bytes)
{
    // A 2-wire adapter's receiver hears its own transmitter: the master's bytes come straight back.
    if (m_options.echo && !m_line.send(bytes))
        std::fprintf(stderr, "relay-sim: could not echo %d bytes\n", int(bytes.size()));
    // The framer may emit a frame, and so run onFrame, before take returns; the echo is therefore
    // sent first.
    m_framer.take(bytes);
}

void RelaySimulator::onWholeFrame(const QByteArray &frame)
{
    // No byte times come with a whole frame, so its arrival stands for both the first and the last
    // byte.
    const double now = monotonicSeconds();
    onFrame(frame, now, now);
}

void RelaySimulator::onFrame(const QByteArray &frame, double firstByteTime, double lastByteTime)
{
    m_log.bytes("rx", firstByteTime, frame);
    ++m_requestCount;
    const int dropEvery = m_options.faults.dropEvery;
    // With dropEvery 3, requests 3, 6 and 9 are lost. Frames that no module would answer count
    // too, and a dropped write never reaches the bus, so it changes no channel.
    if (dropEvery > 0 && m_requestCount % dropEvery == 0) {
        m_log.note("drop", monotonicSeconds(), QStringLiteral("request %1").arg(m_requestCount));
        noReplyLater(frame, lastByteTime);
        return;
    }
    const BusOutcome outcome = m_bus.handle(fromBytes(frame));
    // Done ahead of the fate checks because a broadcast can store as well, and that branch returns
    // early.
    if (outcome.storedModule >= 0)
        keepStates(m_bus.module(std::size_t(outcome.storedModule)).channels());
    // Unlike an ignored frame, a broadcast queues nothing, so the line is not told that it went
    // unanswered.
    if (outcome.fate == RequestFate::Broadcast) {
        m_log.note("broadcast", monotonicSeconds(), QStringLiteral("carried out by %1 modules, no reply").arg(m_bus.size()));
        return;
    }
    if (outcome.fate != RequestFate::Answered) {
        m_log.note("ignore", monotonicSeconds(), ignoredBecause(outcome, frame));
        noReplyLater(frame, lastByteTime);
        return;
    }
    if (outcome.answeringModules > 1)
        m_log.note("collide", monotonicSeconds(), QStringLiteral("%1 modules answer at once").arg(outcome.answeringModules));
    replyLater(frame, outcome, lastByteTime);
}

double RelaySimulator::silenceMs() const
{
    return std::chrono::duration<double, std::milli>(frameSilence(m_options.baud)).count();
}

int RelaySimulator::delayOfModule(std::size_t index) const
{
    return index < m_moduleDelays.size() ? m_moduleDelays[index] : m_options.faults.delayMs;
}

// A reply follows the request's last byte by the frame silence, and by each module's own
// delay; modules with the same delay answer together and collide.
void RelaySimulator::replyLater(const QByteArray &request, const BusOutcome &outcome, double lastByteTime)
{
    // Grouped by delay rather than taken from outcome.reply, which combines the answers whatever
    // their delays. With delays 0, 0 and 20, the first two go out as one collided reply when the
    // silence ends, and the third follows intact 20 ms later.
    std::map<int, std::vector<Bytes>> byDelay;
    for (const ModuleReply &reply : outcome.replies)
        byDelay[delayOfModule(reply.module)].push_back(reply.reply);
    const double silenceEndMs = lastByteTime * 1000.0 + silenceMs();
    for (const auto &[delayMs, replies] : byDelay) {
        qCDebug(lcSim) << replies.size() << "module(s) reply" << delayMs << "ms after the silence";
        queueReply(silenceEndMs + delayMs, request, toBytes(collided(replies)), replies.size() == 1);
    }
    // Called even when nothing is due yet, since the new entry may be earlier than the one the
    // timer is set for.
    sendDueReplies();
}

// When a module would have answered, the line learns that none did.
void RelaySimulator::noReplyLater(const QByteArray &request, double lastByteTime)
{
    // Uses the common delay, as no particular module is behind a missing reply.
    queueReply(lastByteTime * 1000.0 + silenceMs() + m_options.faults.delayMs, request, {}, false);
    sendDueReplies();
}

void RelaySimulator::queueReply(double dueMs, const QByteArray &request, const QByteArray &bytes, bool sound)
{
    // upper_bound places an entry behind those with the same due time: a new 20 in 10, 20, 30
    // lands just before the 30. lower_bound would reverse the order of requests.
    const auto later = std::upper_bound(m_pendingReplies.begin(), m_pendingReplies.end(), dueMs,
                                        [](double due, const PendingReply &pending) { return due < pending.dueMs; });
    m_pendingReplies.insert(later, PendingReply{dueMs, request, bytes, sound});
}

void RelaySimulator::sendDueReplies()
{
    while (!m_pendingReplies.empty() && m_pendingReplies.front().dueMs <= monotonicSeconds() * 1000.0) {
        // Copied and popped before the line is called, so the queue is already consistent if that
        // call leads back here.
        const PendingReply due = m_pendingReplies.front();
        m_pendingReplies.pop_front();
        if (!due.bytes.isEmpty())
            reply(due.bytes);
        // A collision both puts its bytes on the line and reports the request as unanswered; a
        // missing reply only reports it.
        if (!due.sound)
            m_line.unanswered(due.request);
    }
    if (m_pendingReplies.empty())
        return;
    const double waitMs = m_pendingReplies.front().dueMs - monotonicSeconds() * 1000.0;
    // The due time can pass between the loop's last look at the clock and this one, making the
    // wait negative; it is then taken as 0.
    const auto wait = std::chrono::duration_cast<PreciseTimer::Clock::duration>(std::chrono::duration<double, std::milli>(std::max(0.0, waitMs)));
    m_replyTimer.startAt(PreciseTimer::Clock::now() + wait);
}

// The options allow a state file only for a single module.
void RelaySimulator::keepStates(const ChannelStates &channels)
{
    m_log.note("store", monotonicSeconds(), channelStatesText(channels));
    QString error;
    // A failed save is only reported, and handling of the request goes on. Without a state file
    // the store shows in the log alone.
    if (!m_options.stateFile.isEmpty() && !saveChannelStates(m_options.stateFile, channels, error))
        std::fprintf(stderr, "relay-sim: %s\n", qPrintable(error));
}

void RelaySimulator::reply(const QByteArray &bytes)
{
    if (m_options.faults.noise)
        sendLogged("noise", QByteArray(1, NoiseByte));
    if (!m_options.faults.split) {
        sendLogged("tx", bytes);
        return;
    }
    // An odd length leaves the larger part for later: 7 bytes go out as 3 and then 4.
    const qsizetype firstPart = bytes.size() / 2;
    sendLogged("tx", bytes.left(firstPart));
    const QByteArray rest = bytes.mid(firstPart);
    // The rest is captured by value because bytes may be gone when the timer fires. With this as
    // context, the call is dropped if the simulator is destroyed first.
    QTimer::singleShot(splitGapMs(m_options.baud), Qt::PreciseTimer, this, [this, rest] { sendLogged("tx+", rest); });
}

void RelaySimulator::sendLogged(const char *tag, const QByteArray &bytes)
{
    // Read before sending, so the log shows when the send began. The bytes are logged even if it
    // fails.
    const double time = monotonicSeconds();
    if (!m_line.send(bytes))
        std::fprintf(stderr, "relay-sim: could not send %d bytes\n", int(bytes.size()));
    m_log.bytes(tag, time, bytes);
}

} // namespace relay::sim
