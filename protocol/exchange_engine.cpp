/*
 * Runs one Modbus request at a time as a state machine that does no I/O and reads no clock: the
 * caller passes in times and bytes and carries out the returned actions in order. start() enters
 * Gap, where the request waits for silence and for any late reply still owed; trySend() then emits
 * the Write and enters Awaiting. A copy of the request that may be echo or reply leads to
 * CopyHeld. endAttempt() judges what came and either begins another attempt or finishes in Idle
 * with Done. Nothing happens by itself between calls, so wake() has to be called at wakeAt().
 */
#include "protocol/exchange_engine.h"

#include "protocol/hex_text.h"
#include "protocol/line_timing.h"

#include <algorithm>

namespace relay {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

EngineAction action(EngineAction::Kind kind, Instant at, Bytes bytes = {}, std::string text = {})
{
    EngineAction made{kind, at, std::move(bytes), std::move(text), {}};
    return made;
}

} // namespace

// Returns the shortest prefix whose CRC holds, or 0 when there is none. The search starts at 4
// because address, function and the two CRC bytes are the least an RTU frame can have.
std::size_t leadingFrameLength(const std::uint8_t *bytes, std::size_t size)
{
    for (std::size_t length = 4; length <= size; ++length)
        if (RtuFrame::crcHolds(bytes, length))
            return length;
    return 0;
}

void ExchangeEngine::reset(const Line &line, Instant now)
{
    m_line = line;
    m_silence = LineSilence();
    m_silence.setSilence(line.network ? microseconds(0) : frameSilence(line.baud));
    // Taking the reset as the last sound on the line makes the first request wait out a frame
    // silence too, since what came before is unknown.
    m_silence.heard(now);
    m_echo.reset(line.network && !line.echoPossible ? EchoMode::Off : line.echo);
    m_filter.cancel();
    m_lateEcho.cancel();
    m_state = State::Idle;
    m_unanswered.clear();
    m_drainUntil.reset();
    m_late.clear();
}

microseconds ExchangeEngine::wireTime(std::size_t bytes) const
{
    return characterTime(m_line.baud, int(2 * bytes));
}

std::size_t longestReplyTo(const Bytes &request)
{
    // A request may ask for more than a frame can hold: no reply is longer than a frame.
    const std::size_t size = standardReplySize(request.data(), request.size()).value_or(ExchangeEngine::MaxFrameBytes);
    // The lower bound is an exception reply, because a device may refuse a request whose normal
    // reply would be shorter.
    return std::clamp(size, ExceptionReplySize, ExchangeEngine::MaxFrameBytes);
}

// How long a copy of the request is held while a real reply may still follow it: two silences, the
// longest reply's time on the wire and a margin. Bytes within that time show that the copy was an
// echo.
microseconds copyGrace(const Bytes &request, int baud, microseconds silence)
{
    return 2 * silence + characterTime(baud, int(2 * longestReplyTo(request))) + ExchangeEngine::CopyGraceMargin;
}

std::size_t ExchangeEngine::longestReply() const { return longestReplyTo(m_request); }

// Once a reply has begun: long enough for the longest reply to this request, pauses included.
microseconds ExchangeEngine::replyEndWait() const
{
    return 2 * wireTime(longestReply()) + m_silence.silence() + ReplyPauseMargin;
}

// A microsecond timeout takes precedence as soon as it is not negative, so 0 there counts as set
// and timeoutMs is ignored.
microseconds ExchangeEngine::timeout() const
{
    return m_policy.timeoutUs >= 0 ? microseconds(m_policy.timeoutUs) : microseconds(milliseconds(m_policy.timeoutMs));
}

// A negative drainMs means draining for as long as the reply timeout; 0 means the next request
// need not wait for a late reply.
Instant ExchangeEngine::drainEnd(Instant now) const
{
    return now + (m_policy.drainMs < 0 ? timeout() : microseconds(milliseconds(m_policy.drainMs)));
}

static std::string waitText(microseconds wait)
{
    if (wait.count() % 1000 == 0)
        return std::to_string(wait.count() / 1000) + " ms";
    std::string text = std::to_string((wait.count() + 50) / 100);
    if (text.size() < 2)
        text.insert(0, 1, '0');
    text.insert(text.size() - 1, 1, '.');
    return text + " ms";
}

// The answer moves with each arriving byte and each change of state, so it must be asked for again
// after every call into the engine.
std::optional<Instant> ExchangeEngine::wakeAt() const
{
    switch (m_state) {
    case State::Idle:
        return std::nullopt;
    case State::Gap: {
        Instant at = m_silence.readyAt();
        if (m_drainUntil)
            at = std::max(at, *m_drainUntil);
        // m_quietBy caps the wait for silence but not the drain. With silence due at 900,
        // m_quietBy at 700 and no drain, the wake comes at 700, and trySend() then gives up.
        return std::min(at, std::max(m_quietBy, m_drainUntil.value_or(Instant{0})));
    }
    case State::Awaiting:
        return m_quietEnd ? std::min(*m_quietEnd, m_deadline) : m_deadline;
    case State::CopyHeld:
        return std::min(m_graceEnd, m_deadline);
    }
    return std::nullopt;
}

EngineActions ExchangeEngine::start(Bytes request, const ExchangePolicy &policy, Instant now)
{
    // Cancelling comes before the new policy is stored, so the drain for an abandoned request
    // still follows the policy that request was sent under.
    cancel(now);
    m_request = std::move(request);
    m_policy = policy;
    m_attempt = 0;
    EngineActions out;
    beginAttempt(now, out);
    return out;
}

void ExchangeEngine::beginAttempt(Instant now, EngineActions &out)
{
    m_state = State::Gap;
    // However long the line talks, the attempt gives up within the wait plus the longest frame.
    m_quietBy = std::max(now, m_drainUntil.value_or(now)) + timeout() + wireTime(MaxFrameBytes);
    trySend(now, out);
}

// Sends only when both the drain and the silence have passed; otherwise it leaves the state at
// Gap, to be tried again at wakeAt(). It can also end the exchange, when m_quietBy comes first.
void ExchangeEngine::trySend(Instant now, EngineActions &out)
{
    if (m_drainUntil && now < *m_drainUntil)
        return;
    m_drainUntil.reset();
    m_lateEcho.cancel();
    if (now < m_silence.readyAt()) {
        if (now >= m_quietBy) {
            ExchangeOutcome outcome;
            outcome.kind = ExchangeOutcome::LineBusy;
            outcome.problem = "the line never fell silent";
            // Attempts are counted only when written, so this is 0 when the line was busy from the
            // start.
            outcome.attempts = m_attempt;
            out.push_back(action(EngineAction::Damaged, now, {}, outcome.problem));
            finish(outcome, now, out);
        }
        return;
    }
    ++m_attempt;
    m_late.clear(); // what is left is no frame: nothing to set aside
    m_unanswered.clear();
    m_reply.clear();
    m_replyAt.reset();
    m_quietEnd.reset();
    m_problem.clear();
    m_echoSeen = false;
    m_turnaroundMs = -1;
    out.push_back(action(EngineAction::Write, now, m_request));
    // The write is only beginning, so the line counts as busy until the request's last byte has
    // had time to leave. Both the silence and the turnaround are measured from that end, whereas
    // the timeout below runs from the start of the write.
    m_requestEnd = now + wireTime(m_request.size());
    m_silence.heard(m_requestEnd);
    if (m_echo.looksForCopies())
        m_filter.expect(m_request);
    else
        m_filter.cancel();
    m_timeoutAt = now + timeout();
    m_deadline = m_timeoutAt;
    m_state = State::Awaiting;
}

EngineActions ExchangeEngine::wake(Instant now)
{
    EngineActions out;
    expire(now, out);
    return out;
}

// Everything whose time has come by now, in order.
void ExchangeEngine::expire(Instant now, EngineActions &out)
{
    // An attempt is ended at the time it was due rather than at now, so a late wake does not push
    // back its drain or retry. One call takes at most four steps; anything still due shows up in
    // the next wakeAt().
    for (int step = 0; step < 4; ++step) {
        const auto at = wakeAt();
        if (!at || *at > now)
            return;
        switch (m_state) {
        case State::Idle:
            return;
        case State::Gap:
            trySend(now, out);
            // Still waiting for silence or the drain: another step at the same time would change
            // nothing.
            if (m_state == State::Gap)
                return;
            break;
        case State::Awaiting:
        case State::CopyHeld:
            endAttempt(*at, out);
            break;
        }
    }
}

// Routes bytes to the reply being waited for, or to the late frames when no reply is awaited.
// Something due exactly on arrival is not expired first, so bytes that come on the very deadline
// still count.
EngineActions ExchangeEngine::received(const std::uint8_t *bytes, std::size_t size, Instant arrived)
{
    EngineActions out;
    if (size == 0)
        return out;
    // What was due before these bytes came happened first.
    if (const auto at = wakeAt(); at && *at < arrived)
        expire(arrived - microseconds(1), out);
    // Noted only after the expiry above, so that a request whose silence had already passed is not
    // held back by these bytes.
    m_silence.heard(arrived);
    if (m_state == State::Awaiting || m_state == State::CopyHeld)
        takeReply(bytes, size, arrived, out);
    else
        takeLate(bytes, size, arrived, out);
    return out;
}

void ExchangeEngine::takeReply(const std::uint8_t *bytes, std::size_t size, Instant at, EngineActions &out)
{
    if (!m_replyAt) {
        // A reply begins as its echo would, with the station and function: the wait is for its
        // end even while the filter holds the bytes.
        m_replyAt = at;
        // The first bytes may extend the deadline but never bring it before the timeout.
        m_deadline = std::max(at + replyEndWait(), m_timeoutAt);
    }
    const Bytes rest = m_filter.take(bytes, size);
    if (m_filter.echoed() && !m_echoSeen) {
        m_echoSeen = true;
        echoCompleted(at, out);
        if (rest.empty()) {
            m_replyAt.reset(); // only the echo: the reply has not begun
            // A copy that comes just before the timeout still gets its whole grace; otherwise the
            // original timeout applies again.
            m_deadline = std::max(m_timeoutAt, m_state == State::CopyHeld ? m_graceEnd : m_timeoutAt);
        }
    }
    if (rest.empty())
        return;
    if (m_state == State::CopyHeld) {
        m_state = State::Awaiting;
        m_echo.copyFollowed();
    }
    if (m_reply.empty()) {
        // After an echo the reply starts with these bytes. Without one, the earlier time stands,
        // because the filter may have held the reply's first bytes while they still looked like
        // the request.
        if (m_echoSeen || !m_replyAt)
            m_replyAt = at;
        // The request's end is calculated, so a reply may be stamped before it: an end at 20 ms
        // and a reply at 18 ms give 0, not -2. The value -1 is kept for no turnaround.
        m_turnaroundMs = std::max(0.0, std::chrono::duration<double, std::milli>(*m_replyAt - m_requestEnd).count());
        m_deadline = *m_replyAt + replyEndWait();
    }
    // The reply never grows past one frame, however much the line talks; the excess is reported as
    // noise.
    const std::size_t room = MaxFrameBytes - m_reply.size();
    m_reply.insert(m_reply.end(), rest.begin(), rest.begin() + std::ptrdiff_t(std::min(room, rest.size())));
    if (rest.size() > room)
        out.push_back(action(EngineAction::Noise, at, Bytes(rest.begin() + std::ptrdiff_t(room), rest.end())));
    replyGrew(at, out);
}

// Decides after each piece whether the reply is complete: by its expected length, by the segment
// on a network line, or else by the silence that follows.
void ExchangeEngine::replyGrew(Instant at, EngineActions &out)
{
    if (setAsideForeignFrames(at, out))
        return;
    const std::size_t size = m_reply.size();
    const auto expected = expectedReplySize(m_request, m_reply.data(), size);
    if (expected && size < *expected)
        return;
    if (m_line.network) {
        // A gateway's segment may hold more than the reply: the rest is another frame.
        std::size_t length = expected ? *expected : leadingFrameLength(m_reply.data(), size);
        // Without a known length or a sound prefix the whole segment is taken, as there is no
        // silence to wait for on a network line.
        if (length == 0 || length > size)
            length = size;
        // Copied before the resize discards it, and handed on only after the attempt has ended, so
        // that it cannot be joined to this reply.
        Bytes rest(m_reply.begin() + std::ptrdiff_t(length), m_reply.end());
        m_reply.resize(length);
        endAttempt(at, out);
        if (!rest.empty())
            takeLate(rest.data(), rest.size(), at, out);
        return;
    }
    // A sound reply of the expected size, exceptions included, ends the attempt without waiting
    // for silence. A damaged one waits, since its length may itself be wrong and more bytes may
    // follow.
    if (expected && size == *expected && checkReply(m_request, m_reply.data(), size).kind != ReplyVerdict::Damaged) {
        endAttempt(at, out);
        return;
    }
    // Too long, not sound, or of no known length: it ends when the line falls silent.
    m_quietEnd = at + m_silence.silence();
}

// Whole frames at the start of the reply that answer something else are taken off; true when
// nothing of the reply is left, and the wait for it goes on.
bool ExchangeEngine::setAsideForeignFrames(Instant at, EngineActions &out)
{
    while (const std::size_t length = leadingFrameLength(m_reply.data(), m_reply.size())) {
        if (replyFitsRequest(m_request, m_reply.data(), length))
            return false;
        out.push_back(action(EngineAction::SetAside, at, Bytes(m_reply.begin(), m_reply.begin() + std::ptrdiff_t(length))));
        m_reply.erase(m_reply.begin(), m_reply.begin() + std::ptrdiff_t(length));
    }
    if (!m_reply.empty())
        return false;
    // The wait returns to the original timeout, so foreign frames cannot prolong it.
    m_quietEnd.reset();
    m_turnaroundMs = -1;
    m_replyAt.reset();
    m_deadline = m_timeoutAt;
    return true;
}

void ExchangeEngine::echoCompleted(Instant at, EngineActions &out)
{
    out.push_back(action(EngineAction::Echo, at, m_request));
    if (m_echo.copyCame(m_request) == EchoLearner::Copy::Echo)
        return;
    // A plain line whose device answers a write with a copy of it looks the same, until a
    // reply follows the copy or the grace ends.
    m_state = State::CopyHeld;
    m_graceEnd = at + copyGrace(m_request, m_line.baud, m_silence.silence());
}

// Handles bytes that come while no reply is awaited, cutting them into frames by their CRC and
// keeping an incomplete rest for the next call.
void ExchangeEngine::takeLate(const std::uint8_t *bytes, std::size_t size, Instant at, EngineActions &out)
{
    Bytes incoming(bytes, bytes + size);
    // The late echo must come off first: a write's normal reply is a copy of it, so the echo would
    // pass for the owed reply and end the drain too early.
    if (m_lateEcho.waiting()) {
        incoming = m_lateEcho.take(incoming.data(), incoming.size());
        if (m_lateEcho.echoed()) {
            out.push_back(action(EngineAction::Echo, at, m_unanswered));
            m_lateEcho.cancel();
        }
    }
    m_late.insert(m_late.end(), incoming.begin(), incoming.end());
    while (const std::size_t length = leadingFrameLength(m_late.data(), m_late.size())) {
        Bytes frame(m_late.begin(), m_late.begin() + std::ptrdiff_t(length));
        m_late.erase(m_late.begin(), m_late.begin() + std::ptrdiff_t(length));
        // The reply that was waited for in vain has come: nothing more is owed.
        if (m_drainUntil && replyFitsRequest(m_unanswered, frame.data(), frame.size())) {
            m_drainUntil.reset();
            m_unanswered.clear();
        }
        out.push_back(action(EngineAction::LateFrame, at, std::move(frame)));
    }
    if (m_late.size() > MaxFrameBytes) {
        out.push_back(action(EngineAction::Noise, at, m_late));
        m_late.clear();
    }
}

// Remembers a request whose reply may still come, so that the next one waits until then. Its echo
// is looked for as well, but only when the line is known to echo and this echo has not come yet.
void ExchangeEngine::owe(const Bytes &request, Instant until)
{
    m_unanswered = request;
    m_drainUntil = until;
    if (m_echo.lineEchoes() && !m_echoSeen)
        m_lateEcho.expect(request);
    else
        m_lateEcho.cancel();
}

void ExchangeEngine::endAttempt(Instant now, EngineActions &out)
{
    // Read before the state changes below. When the grace has passed with nothing after the copy,
    // the copy itself is judged as the reply and the outcome is marked as possibly an echo.
    const bool copyTaken = m_state == State::CopyHeld;
    if (copyTaken)
        m_reply = m_request;
    m_filter.cancel();
    m_state = State::Gap;
    ExchangeOutcome outcome;
    outcome.attempts = m_attempt;
    outcome.sent = true;
    outcome.reply = m_reply;
    outcome.echoed = m_echoSeen && !copyTaken;
    outcome.maybeEcho = copyTaken;
    outcome.turnaroundMs = m_turnaroundMs;
    // A problem given to replyRejected() overrides the engine's own check, even for a reply that
    // would pass it.
    if (!m_problem.empty()) {
        outcome.kind = ExchangeOutcome::Damaged;
        outcome.problem = m_problem;
        if (!m_reply.empty())
            out.push_back(action(EngineAction::Reply, m_replyAt.value_or(now), m_reply));
        out.push_back(action(EngineAction::Damaged, now, {}, outcome.problem));
    } else if (m_reply.empty()) {
        outcome.kind = ExchangeOutcome::NoAnswer;
        out.push_back(action(EngineAction::TimedOut, now, {}, "no answer in " + waitText(timeout())));
        // The reply may only be slow; without the drain it could be taken for the answer to the
        // next request.
        owe(m_request, drainEnd(now));
    } else {
        outcome.verdict = checkReply(m_request, m_reply.data(), m_reply.size());
        outcome.kind = outcome.verdict.kind == ReplyVerdict::Good        ? ExchangeOutcome::Good
                       : outcome.verdict.kind == ReplyVerdict::Exception ? ExchangeOutcome::Exception
                                                                         : ExchangeOutcome::Damaged;
        outcome.problem = outcome.verdict.problem;
        // A held copy was already reported as an Echo action, so it is not reported again as a
        // reply.
        if (!copyTaken)
            out.push_back(action(EngineAction::Reply, m_replyAt.value_or(now), m_reply));
        if (outcome.kind == ExchangeOutcome::Damaged)
            out.push_back(action(EngineAction::Damaged, now, {}, outcome.problem));
        else if (outcome.kind == ExchangeOutcome::Exception)
            out.push_back(action(EngineAction::Exception, now, {},
                                 FormatHex(outcome.verdict.exceptionCode) + ' ' + exceptionName(outcome.verdict.exceptionCode)));
    }
    // An exception is not asked again, because the device did answer.
    const bool askAgain = outcome.kind == ExchangeOutcome::Damaged
        || (outcome.kind == ExchangeOutcome::NoAnswer && m_policy.retryNoAnswer);
    // Retries come on top of the first attempt: with 2 retries there are up to three writes,
    // announced as "1 of 2" and "2 of 2".
    if (askAgain && m_attempt <= m_policy.retries) {
        out.push_back(action(EngineAction::Retry, now, {}, std::to_string(m_attempt) + " of " + std::to_string(m_policy.retries)));
        beginAttempt(now, out);
        return;
    }
    finish(std::move(outcome), now, out);
}

// Done is the last action of an exchange. A drain still running is left in place, so the next
// start() waits for it.
void ExchangeEngine::finish(ExchangeOutcome outcome, Instant now, EngineActions &out)
{
    m_state = State::Idle;
    m_filter.cancel();
    EngineAction done = action(EngineAction::Done, now);
    done.outcome = std::move(outcome);
    out.push_back(std::move(done));
}

// Ends the exchange without a retry or a drain, as no reply is owed to a request that did not go
// out. Outside Awaiting it does nothing.
EngineActions ExchangeEngine::writeFailed(const std::string &problem, Instant now)
{
    EngineActions out;
    if (m_state != State::Awaiting)
        return out;
    ExchangeOutcome outcome;
    outcome.kind = ExchangeOutcome::NotSent;
    outcome.problem = problem;
    outcome.attempts = m_attempt;
    finish(std::move(outcome), now, out);
    return out;
}

// Ends the attempt as damaged, so the retries of the policy still apply. It must come while the
// reply is awaited, since a finished exchange ignores it.
EngineActions ExchangeEngine::replyRejected(const std::string &problem, Instant now)
{
    EngineActions out;
    if (m_state != State::Awaiting && m_state != State::CopyHeld)
        return out;
    m_problem = problem;
    endAttempt(now, out);
    return out;
}

EngineActions ExchangeEngine::lineLost(const std::string &problem, Instant now)
{
    EngineActions out;
    if (m_state == State::Idle)
        return out;
    ExchangeOutcome outcome;
    outcome.kind = ExchangeOutcome::DeviceLost;
    outcome.problem = problem;
    outcome.attempts = m_attempt;
    outcome.sent = m_state == State::Awaiting || m_state == State::CopyHeld;
    // A lost device owes no late reply, so the next request need not wait for one.
    m_drainUntil.reset();
    finish(std::move(outcome), now, out);
    return out;
}

// Abandons the exchange without a Done action; a drain already running in Gap or Idle stays.
void ExchangeEngine::cancel(Instant now)
{
    if (m_state == State::Awaiting || m_state == State::CopyHeld) {
        // What has come of its reply may be finished by what comes next, and set aside then.
        m_late = m_reply;
        // The reply may come until the original timeout, so the drain lasts at least that long:
        // cancelled at 200 ms with a 300 ms drain and a timeout at 1000 ms, it ends at 1000, not
        // 500.
        owe(m_request, std::max(m_timeoutAt, drainEnd(now)));
    }
    m_filter.cancel();
    m_state = State::Idle;
}

} // namespace relay
