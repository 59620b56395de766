/*
 * Runs relay::sim::RelayModule and a second implementation of its rules side by side, and demands
 * the same fate, reply, store flag, address and channel values after each frame. runModule cuts
 * the input into frames and hands each one to the simulator and then to ModelModule::handle. Both
 * keep their address and channels from frame to frame, so they must see the same frames in the
 * same order: an address change decides who answers the next one. Broadcasts pass through handle a
 * second time under the module's own address.
 */
#pragma once

// The relay module as its manual describes it, written out plainly, and the run that feeds
// the simulator's module and this model the same frames and compares what each does.

#include "fuzz/fuzz_check.h"
#include "sim/relay_module.h"

#include <algorithm>
#include <array>
#include <vector>

namespace fuzz {

using relay::sim::Bytes;
using relay::sim::RequestFate;

// The defaults describe an answered frame, so answering paths only fill in the reply; it stays
// empty for the other fates.
struct ModelAnswer {
    RequestFate fate = RequestFate::Answered;
    Bytes reply;
    bool stored = false;
};

// Appends the low-order byte first. It also serves as the check: a frame is sound when its body,
// sealed again, equals the frame.
inline Bytes withCrc(Bytes bytes)
{
    const std::uint16_t crc = modelCrc(bytes.data(), bytes.size());
    bytes.push_back(std::uint8_t(crc & 0xFF));
    bytes.push_back(std::uint8_t(crc >> 8));
    return bytes;
}

class ModelModule
{
public:
    ModelModule(std::uint8_t address, const std::array<std::uint16_t, 4> &channels)
        : address(address), channels(channels)
    {
    }

    ModelAnswer handle(const Bytes &f)
    {
        ModelAnswer a;
        // Station, function and two check bytes are the minimum; this makes f[1] and end() - 2
        // valid below.
        if (f.size() < 4) {
            a.fate = RequestFate::TooShort;
            return a;
        }
        const Bytes body(f.begin(), f.end() - 2);
        // Checked before the station, so a damaged frame for another station is BadCrc, not
        // OtherStation.
        if (withCrc(body) != f) {
            a.fate = RequestFate::BadCrc;
            return a;
        }
        if (f[0] == 0x00)
            return broadcast(f);
        const bool eightBytes = f.size() == 8;
        const std::uint8_t function = f[1];
        // Words are high byte first. Other lengths give 0 without reading f[2] to f[5], so each
        // function must test the length before it trusts them.
        const unsigned word1 = eightBytes ? f[2] * 256u + f[3] : 0;
        const unsigned word2 = eightBytes ? f[4] * 256u + f[5] : 0;
        const bool readAddressForm = eightBytes && function == 0x25 && word1 == 0x0200 && word2 == 0x0001;
        // Must come before the station comparison, since the address stays within 1 to 249 and
        // never equals 0xFA. Any other request to 0xFA ends as OtherStation.
        if (f[0] == 0xFA && readAddressForm) {
            a.reply = withCrc({address, 0x25, 0x02, 0x00, address});
            return a;
        }
        if (f[0] != address) {
            a.fate = RequestFate::OtherStation;
            return a;
        }
        // An exception reply still counts as Answered: function 03 with code 02 gives 83 02 after
        // the address.
        auto fail = [&](std::uint8_t code) {
            a.reply = withCrc({address, std::uint8_t(function | 0x80), code});
            return a;
        };
        switch (function) {
        case 0x05:
            // The value is judged before the coil number, so a request wrong in both gets code 03.
            if (!eightBytes || (word2 != 0xFF00 && word2 != 0x0000))
                return fail(0x03);
            if (word1 != 0x0000)
                return fail(0x02);
            // Only FF00 sets the flag; 0000 is echoed without it.
            a.stored = word2 == 0xFF00;
            a.reply = withCrc(body);
            return a;
        case 0x03: {
            // 125 registers make 250 data bytes, which still fit the one-byte count.
            if (!eightBytes || word2 < 1 || word2 > 125)
                return fail(0x03);
            // The last register is 0xFF: start 0xFF with quantity 1 passes, quantity 2 gets code
            // 02.
            if (word1 + word2 > 0x100)
                return fail(0x02);
            Bytes reply{address, 0x03, std::uint8_t(2 * word2)};
            for (unsigned reg = word1; reg < word1 + word2; ++reg) {
                // Registers without a channel read as 0: three from 0x01 give channel 1, channel 2
                // and 0.
                const int channel = channelOf(reg);
                const std::uint16_t value = channel < 0 ? 0 : channels[std::size_t(channel)];
                reply.push_back(std::uint8_t(value >> 8));
                reply.push_back(std::uint8_t(value & 0xFF));
            }
            a.reply = withCrc(reply);
            return a;
        }
        case 0x06: {
            if (!eightBytes)
                return fail(0x03);
            const int channel = channelOf(word1);
            if (channel >= 0) {
                channels[std::size_t(channel)] = std::uint16_t(word2);
                // The reply names the channel, not the register: a write to 0x1E is answered with
                // 03 in byte 2, then the value and a zero.
                a.reply = withCrc({address, 0x06, std::uint8_t(channel + 1), f[4], f[5], 0x00});
                return a;
            }
            if (word1 != 0x0B00)
                return fail(0x02);
            if (word2 < 1 || word2 > 249)
                return fail(0x03);
            // Changed before the reply is built, so the echo comes from the new address: 01 06 0B
            // 00 00 05 is answered by 05 06 0B 00 00 05.
            address = std::uint8_t(word2);
            Bytes echo = body;
            echo[0] = address;
            a.reply = withCrc(echo);
            return a;
        }
        case 0x25:
            if (!readAddressForm)
                return fail(0x03);
            a.reply = withCrc({address, 0x25, 0x02, 0x00, address});
            return a;
        default:
            return fail(0x01);
        }
    }

    std::uint8_t address;
    std::array<std::uint16_t, 4> channels;

private:
    // Station 0: a write of function 05 or 06 does what it does sent to the module's own
    // address, and nothing answers; anything else sent to everyone is ignored.
    ModelAnswer broadcast(const Bytes &f)
    {
        ModelAnswer a;
        if (f.size() != 8 || (f[1] != 0x05 && f[1] != 0x06)) {
            a.fate = RequestFate::OtherStation;
            return a;
        }
        Bytes own(f.begin(), f.end() - 2);
        own[0] = address;
        a.fate = RequestFate::Broadcast;
        // Byte 0 has changed, so the body needs new check bytes. Channel and address changes take
        // effect; the reply, even an exception, is dropped.
        a.stored = handle(withCrc(own)).stored;
        return a;
    }

    static int channelOf(unsigned reg)
    {
        switch (reg) {
        case 0x01: return 0;
        case 0x02: return 1;
        case 0x1E: return 2;
        case 0x1F: return 3;
        default: return -1;
        }
    }
};

// Input: a byte for the module's address, then frames, each a control byte and up to 15
// bytes (the low 4 bits give the length). When sealing, the bytes are a frame body and
// get check bytes; control bit 7 spoils them and bit 6 addresses the frame to the module.
inline void runModule(const std::uint8_t *data, std::size_t size, bool seal)
{
    if (size == 0)
        return;
    // Maps any byte to 1 to 249: 248 gives 249, and 249 gives 1.
    const std::uint8_t address = std::uint8_t(data[0] % 249 + 1);
    relay::sim::RelayModule module(address);
    ModelModule model(address, {});
    std::size_t at = 1;
    while (at < size) {
        const std::uint8_t control = data[at++];
        // The last piece may be cut short by the end of the input, and a length of 0 still makes a
        // frame.
        const std::size_t length = std::min<std::size_t>(control & 0x0F, size - at);
        Bytes frame(data + at, data + at + length);
        at += length;
        if (seal) {
            // Uses the current address, so frames keep reaching the module after an address
            // change.
            if ((control & 0x40) && !frame.empty())
                frame[0] = model.address;
            frame = withCrc(frame);
            // One flipped bit in the last check byte is enough to fail the check; a sealed frame
            // has at least two bytes.
            if (control & 0x80)
                frame.back() ^= 0x01;
        }
        // Three bytes can pass this check although handle calls them TooShort; the size test also
        // guards end() - 2.
        FUZZ_CHECK(relay::RtuFrame(frame).crcHolds() == (frame.size() >= 3 && withCrc(Bytes(frame.begin(), frame.end() - 2)) == frame),
                   "CRC check of the simulator");
        const relay::sim::Outcome outcome = module.handle(frame);
        const ModelAnswer expected = model.handle(frame);
        FUZZ_CHECK(outcome.fate == expected.fate, "what became of the frame");
        FUZZ_CHECK(outcome.reply == expected.reply, "the reply");
        FUZZ_CHECK(outcome.stored == expected.stored, "store coil");
        FUZZ_CHECK(module.address() == model.address, "address after the frame");
        FUZZ_CHECK(module.channels() == model.channels, "channels after the frame");
    }
}

} // namespace fuzz
