#include "modbus/exchange_engine.h"

#include "modbus/hex_text.h"
#include "modbus/line_timing.h"
#include "modbus/modbus.h"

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

void ExchangeEngine::reset(const Line &line, Instant now)
{
    m_line = line;
    m_keeper.reset(line, now);
    m_filter.cancel();
    m_state = State::Idle;
    m_probing = false;
}

microseconds ExchangeEngine::wireTime(std::size_t bytes) const
{
    return characterTime(m_line.baud, int(2 * bytes));
}

std::size_t ExchangeEngine::longestReply() const { return longestReplyTo(m_request); }

// Once a reply has begun: long enough for the longest reply to this request, pauses included.
microseconds ExchangeEngine::replyEndWait() const
{
    return 2 * wireTime(longestReply()) + m_keeper.silence().silence() + ReplyPauseMargin;
}

microseconds ExchangeEngine::timeout() const
{
    return m_policy.timeoutUs >= 0 ? microseconds(m_policy.timeoutUs) : microseconds(milliseconds(m_policy.timeoutMs));
}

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

// A reply has begun and bytes came within the last frame silence: the line is talking.
bool ExchangeEngine::lineTalking(Instant at) const
{
    return !m_reply.empty() && at - m_keeper.silence().quietFrom() < std::max(m_keeper.silence().silence(), MinFrameSilence);
}

std::optional<Instant> ExchangeEngine::wakeAt() const
{
    switch (m_state) {
    case State::Idle:
        return std::nullopt;
    case State::Gap:
        return m_keeper.gateOpensAt(m_request, m_gateFrom);
    case State::Awaiting:
        return m_quietEnd ? std::min(*m_quietEnd, m_deadline) : m_deadline;
    case State::CopyHeld:
        return std::min(m_graceEnd, m_deadline);
    }
    return std::nullopt;
}

// A request whose copy would pass for its reply, on a line whose echo is not known yet: a
// read of the same station goes first, as its copy can only be the echo, and a reply without
// a copy says there is none.
bool ExchangeEngine::needsEchoProbe(const Bytes &request) const
{
    return !m_keeper.echo().known() && m_keeper.echo().looksForCopies() && request.size() >= 4
        && request[0] != modbus::BroadcastStation && copyCouldBeReply(request);
}

static Bytes echoProbeFor(const Bytes &request)
{
    const std::uint8_t function = request[1] == modbus::WriteSingleCoil ? 0x01 : modbus::ReadHoldingRegisters;
    return RtuFrame::sealed({request[0], function, request[2], request[3], 0x00, 0x01}).bytes();
}

EngineActions ExchangeEngine::start(Bytes request, const ExchangePolicy &policy, Instant now)
{
    cancel(now);
    m_request = std::move(request);
    m_policy = policy;
    m_attempt = 0;
    m_probing = needsEchoProbe(m_request);
    if (m_probing) {
        m_pending = std::move(m_request);
        m_request = echoProbeFor(m_pending);
    }
    EngineActions out;
    beginAttempt(now, out);
    return out;
}

void ExchangeEngine::beginAttempt(Instant now, EngineActions &out)
{
    m_state = State::Gap;
    m_gateFrom = m_keeper.gateFrom(m_request, now);
    trySend(now, out);
}

void ExchangeEngine::trySend(Instant now, EngineActions &out)
{
    m_keeper.forgetOwedBy(now);
    if (now < holdUntil())
        return;
    m_keeper.drainEnded();
    // On a line that never falls silent the request goes all the same, and the attempt ends
    // when its wait is up and the line still talks.
    if (now < m_keeper.gateOpensAt(m_request, m_gateFrom))
        return;
    ++m_attempt;
    m_reply.clear();
    m_replyScan.reset();
    m_replyAt.reset();
    m_quietEnd.reset();
    m_problem.clear();
    m_echoSeen = false;
    m_heard = false;
    m_turnaroundMs = -1;
    out.push_back(action(EngineAction::Write, now, m_request, m_probing ? "probe" : ""));
    m_writtenAt = now;
    m_requestEnd = now + wireTime(m_request.size());
    m_keeper.sending(m_requestEnd);
    if (m_keeper.echo().looksForCopies())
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
    for (int step = 0; step < 4; ++step) {
        const auto at = wakeAt();
        if (!at || *at > now)
            return;
        switch (m_state) {
        case State::Idle:
            return;
        case State::Gap:
            trySend(now, out);
            if (m_state == State::Gap)
                return;
            break;
        case State::Awaiting:
            if (!(m_quietEnd && *m_quietEnd <= *at) && lineTalking(*at))
                endTalking(*at, out);
            else
                endAttempt(*at, out);
            break;
        case State::CopyHeld:
            endAttempt(*at, out);
            break;
        }
    }
}

EngineActions ExchangeEngine::received(const std::uint8_t *bytes, std::size_t size, Instant arrived)
{
    EngineActions out;
    if (size == 0)
        return out;
    // What was due before these bytes came happened first.
    if (const auto at = wakeAt(); at && *at < arrived)
        expire(arrived - microseconds(1), out);
    const bool afterSilence = m_keeper.afterSilence(arrived);
    m_keeper.heard(arrived);
    if (m_state == State::Awaiting || m_state == State::CopyHeld) {
        m_heard = true;
        takeReply(bytes, size, arrived, out);
    } else {
        takeLate(bytes, size, arrived, afterSilence, out);
    }
    return out;
}

void ExchangeEngine::takeReply(const std::uint8_t *bytes, std::size_t size, Instant at, EngineActions &out)
{
    if (!m_replyAt) {
        // A reply begins as its echo would, with the station and function: the wait is for its
        // end even while the filter holds the bytes.
        m_replyAt = at;
        m_deadline = std::max(at + replyEndWait(), m_timeoutAt);
    }
    if (m_filter.waiting() && m_filter.held() == 0)
        m_copyStart = at;
    const Bytes rest = m_filter.take(bytes, size);
    if (m_filter.echoed() && !m_echoSeen) {
        m_echoSeen = true;
        if (m_copyStart < m_keeper.echoOnlyUntil(m_writtenAt))
            m_keeper.echo().copyFollowed();
        echoCompleted(at, out);
        if (rest.empty()) {
            m_replyAt.reset(); // only the echo: the reply has not begun
            m_deadline = std::max(m_timeoutAt, m_state == State::CopyHeld ? m_graceEnd : m_timeoutAt);
        }
    }
    if (rest.empty())
        return;
    if (m_state == State::CopyHeld) {
        m_state = State::Awaiting;
        m_keeper.echo().copyFollowed();
    }
    if (m_reply.empty()) {
        if (m_echoSeen || !m_replyAt)
            m_replyAt = at;
        m_turnaroundMs = std::max(0.0, std::chrono::duration<double, std::milli>(*m_replyAt - m_requestEnd).count());
        m_deadline = *m_replyAt + replyEndWait();
    }
    const std::size_t room = MaxFrameBytes - m_reply.size();
    const std::size_t kept = std::min(room, rest.size());
    m_reply.insert(m_reply.end(), rest.begin(), rest.begin() + std::ptrdiff_t(kept));
    for (std::size_t from = kept; from < rest.size(); from += MaxFrameBytes) {
        const std::size_t to = std::min(rest.size(), from + MaxFrameBytes);
        out.push_back(action(EngineAction::Noise, at, Bytes(rest.begin() + std::ptrdiff_t(from), rest.begin() + std::ptrdiff_t(to))));
    }
    if (kept == 0 && !m_line.network) {
        m_quietEnd = at + m_keeper.silence().silence(); // a full reply that still grows: it ends by silence
        return;
    }
    replyGrew(at, out);
}

void ExchangeEngine::replyGrew(Instant at, EngineActions &out)
{
    if (setAsideForeignFrames(at, out))
        return;
    const std::size_t size = m_reply.size();
    const auto expected = expectedReplySize(m_request, m_reply.data(), size);
    if (convertingLine(m_line)) {
        // The gateway hands each reply whole, its length told by its header: a short one is
        // whole too, and the rest is another frame.
        const std::size_t length = m_replyScan.leading(m_reply.data(), size);
        if (length == 0)
            return;
        Bytes rest(m_reply.begin() + std::ptrdiff_t(length), m_reply.end());
        m_reply.resize(length);
        endAttempt(at, out);
        if (!rest.empty())
            takeLate(rest.data(), rest.size(), at, false, out);
        return;
    }
    if (expected && size < *expected)
        return;
    if (m_line.network) {
        // A gateway's segment may hold more than the reply: the rest is another frame.
        std::size_t length = expected ? *expected : m_replyScan.leading(m_reply.data(), size);
        if (length == 0 || length > size)
            length = size;
        Bytes rest(m_reply.begin() + std::ptrdiff_t(length), m_reply.end());
        m_reply.resize(length);
        endAttempt(at, out);
        if (!rest.empty())
            takeLate(rest.data(), rest.size(), at, false, out);
        return;
    }
    if (expected && size == *expected && checkReply(m_request, m_reply.data(), size).kind != ReplyVerdict::Damaged) {
        endAttempt(at, out);
        return;
    }
    // Too long, not sound, or of no known length: it ends when the line falls silent.
    m_quietEnd = at + m_keeper.silence().silence();
}

// Whole frames at the start of the reply that answer something else are taken off; true when
// nothing of the reply is left, and the wait for it goes on.
bool ExchangeEngine::setAsideForeignFrames(Instant at, EngineActions &out)
{
    while (const std::size_t length = m_replyScan.leading(m_reply.data(), m_reply.size())) {
        if (replyFitsRequest(m_request, m_reply.data(), length))
            return false;
        m_keeper.settleOwed(m_reply.data(), length);
        out.push_back(action(EngineAction::SetAside, at, Bytes(m_reply.begin(), m_reply.begin() + std::ptrdiff_t(length))));
        m_reply.erase(m_reply.begin(), m_reply.begin() + std::ptrdiff_t(length));
        m_replyScan.reset();
    }
    if (!m_reply.empty())
        return false;
    m_quietEnd.reset();
    m_turnaroundMs = -1;
    m_replyAt.reset();
    m_deadline = m_timeoutAt;
    return true;
}

void ExchangeEngine::echoCompleted(Instant at, EngineActions &out)
{
    out.push_back(action(EngineAction::Echo, at, m_request));
    // Nothing answers a broadcast: its copy is the echo.
    if (m_request[0] == modbus::BroadcastStation)
        m_keeper.echo().copyFollowed();
    if (m_keeper.echo().copyCame(m_request) == EchoLearner::Copy::Echo)
        return;
    // A plain line whose device answers a write with a copy of it looks the same, until a
    // second copy (or another reply) follows within the reply's wait.
    m_state = State::CopyHeld;
    m_graceEnd = std::max(m_keeper.copyHeldUntil(m_request, at), m_timeoutAt);
}

void ExchangeEngine::takeLate(const std::uint8_t *bytes, std::size_t size, Instant at, bool afterSilence, EngineActions &out)
{
    LineEvents events;
    m_keeper.takeBetween(bytes, size, at, afterSilence, events);
    for (LineEvent &event : events) {
        const EngineAction::Kind kind = event.kind == LineEvent::Echo        ? EngineAction::Echo
                                        : event.kind == LineEvent::LateFrame ? EngineAction::LateFrame
                                                                             : EngineAction::Noise;
        out.push_back(action(kind, event.at, std::move(event.bytes)));
    }
}

// Its reply is owed: set aside when it comes, and drained before the next request.
void ExchangeEngine::owe(Instant owedUntil, Instant holdUntil)
{
    m_keeper.owe(m_request, owedUntil, holdUntil, m_echoSeen);
}

void ExchangeEngine::learnEcho(const ExchangeOutcome &outcome)
{
    if (m_echoSeen || outcome.maybeEcho || !m_keeper.echo().looksForCopies())
        return;
    const bool answered = outcome.kind == ExchangeOutcome::Good || outcome.kind == ExchangeOutcome::Exception;
    const bool longSilence = !m_heard && m_timeoutAt - m_requestEnd >= SilenceTeachesAfter;
    if (answered || (outcome.kind == ExchangeOutcome::NoAnswer && longSilence))
        m_keeper.echo().noCopyCame();
}

void ExchangeEngine::endAttempt(Instant now, EngineActions &out)
{
    const bool copyTaken = m_state == State::CopyHeld;
    m_filter.cancel();
    m_state = State::Gap;
    ExchangeOutcome outcome;
    outcome.attempts = m_attempt;
    outcome.sent = true;
    outcome.reply = m_reply;
    outcome.echoed = m_echoSeen && !copyTaken;
    outcome.turnaroundMs = m_turnaroundMs;
    if (!m_problem.empty()) {
        outcome.kind = ExchangeOutcome::Damaged;
        outcome.problem = m_problem;
        if (!m_reply.empty())
            out.push_back(action(EngineAction::Reply, m_replyAt.value_or(now), m_reply));
        out.push_back(action(EngineAction::Damaged, now, {}, outcome.problem));
    } else if (copyTaken) {
        // An echo is never an acknowledgement: a lone copy of a write on a line not known to
        // echo answers nothing.
        outcome.kind = ExchangeOutcome::NoAnswer;
        outcome.maybeEcho = true;
        outcome.reply = m_request;
        outcome.problem = "only a copy of the request came back, and whether the line echoes is not known";
        out.push_back(action(EngineAction::TimedOut, now, {}, outcome.problem));
        m_keeper.oweUnanswered(m_request, now, drainEnd(now), m_echoSeen);
    } else if (m_reply.empty()) {
        outcome.kind = ExchangeOutcome::NoAnswer;
        out.push_back(action(EngineAction::TimedOut, now, {}, "no answer in " + waitText(timeout())));
        if (m_policy.drainMs != 0 && !broadcast())
            m_keeper.oweUnanswered(m_request, now, drainEnd(now), m_echoSeen);
    } else {
        // The same request asked before had no answer: this may be that one's late reply, and
        // this request's own may still come.
        if (m_keeper.settleOwed(m_reply.data(), m_reply.size()))
            owe(drainEnd(m_timeoutAt), m_timeoutAt);
        outcome.verdict = checkReply(m_request, m_reply.data(), m_reply.size());
        outcome.kind = outcome.verdict.kind == ReplyVerdict::Good        ? ExchangeOutcome::Good
                       : outcome.verdict.kind == ReplyVerdict::Exception ? ExchangeOutcome::Exception
                                                                         : ExchangeOutcome::Damaged;
        outcome.problem = outcome.verdict.problem;
        out.push_back(action(EngineAction::Reply, m_replyAt.value_or(now), m_reply));
        if (outcome.kind == ExchangeOutcome::Damaged)
            out.push_back(action(EngineAction::Damaged, now, {}, outcome.problem));
        else if (outcome.kind == ExchangeOutcome::Exception && convertingLine(m_line)
                 && isGatewayException(m_reply.data(), m_reply.size())) {
            // The gateway's own answer: no module answered.
            outcome.kind = ExchangeOutcome::NoAnswer;
            outcome.gatewayException = outcome.verdict.exceptionCode;
            outcome.turnaroundMs = -1;
            outcome.problem = "the gateway answered " + FormatHex(outcome.gatewayException) + ' '
                + exceptionName(outcome.gatewayException) + ": no module answered";
            out.push_back(action(EngineAction::TimedOut, now, {}, outcome.problem));
        } else if (outcome.kind == ExchangeOutcome::Exception)
            out.push_back(action(EngineAction::Exception, now, {},
                                 FormatHex(outcome.verdict.exceptionCode) + ' ' + exceptionName(outcome.verdict.exceptionCode)));
    }
    learnEcho(outcome);
    if (m_probing) {
        probeDone(now, out);
        return;
    }
    // Nothing answers a broadcast: the silence after it is all it gets, and it goes out once.
    const bool askAgain = outcome.kind == ExchangeOutcome::Damaged
        || (outcome.kind == ExchangeOutcome::NoAnswer && m_policy.retryNoAnswer && !broadcast());
    if (askAgain && m_attempt <= m_policy.retries) {
        out.push_back(action(EngineAction::Retry, now, {}, std::to_string(m_attempt) + " of " + std::to_string(m_policy.retries)));
        beginAttempt(now, out);
        return;
    }
    finish(std::move(outcome), now, out);
}

// The read that went before a write has taught what it could: the write goes out now.
void ExchangeEngine::probeDone(Instant now, EngineActions &out)
{
    m_probing = false;
    m_request = std::move(m_pending);
    m_pending.clear();
    m_attempt = 0;
    beginAttempt(now, out);
}

// The attempt's time is up and the line still talks: asking again would meet the same.
void ExchangeEngine::endTalking(Instant now, EngineActions &out)
{
    m_filter.cancel();
    m_state = State::Gap;
    if (!m_reply.empty())
        out.push_back(action(EngineAction::Reply, m_replyAt.value_or(now), m_reply));
    ExchangeOutcome outcome;
    outcome.kind = ExchangeOutcome::LineBusy;
    outcome.problem = "the line never fell silent";
    outcome.attempts = m_attempt;
    outcome.sent = !m_probing;
    out.push_back(action(EngineAction::Damaged, now, {}, outcome.problem));
    m_keeper.oweUnanswered(m_request, now, drainEnd(now), m_echoSeen);
    m_probing = false;
    finish(std::move(outcome), now, out);
}

void ExchangeEngine::finish(ExchangeOutcome outcome, Instant now, EngineActions &out)
{
    m_state = State::Idle;
    m_probing = false;
    m_filter.cancel();
    EngineAction done = action(EngineAction::Done, now);
    done.outcome = std::move(outcome);
    out.push_back(std::move(done));
}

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
    outcome.sent = (m_state == State::Awaiting || m_state == State::CopyHeld) && !m_probing;
    m_keeper.forgetAll(now);
    finish(std::move(outcome), now, out);
    return out;
}

void ExchangeEngine::cancel(Instant now)
{
    if (m_state == State::Awaiting || m_state == State::CopyHeld) {
        // What has come of its reply may be finished by what comes next, and set aside then.
        m_keeper.holdUnfinished(m_reply);
        // Its reply is still on time: nothing goes out before it has come or its time is up.
        const Instant until = std::max(m_timeoutAt, drainEnd(now));
        owe(until, until);
    }
    m_filter.cancel();
    m_probing = false;
    m_state = State::Idle;
}

} // namespace relay
