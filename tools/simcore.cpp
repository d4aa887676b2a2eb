/*
 * Plays one or more meter modules on a simulated serial line, working only on bytes and times that
 * the caller passes in. RequestFramer cuts incoming bytes into frames, Bus::respond offers a frame
 * to the modules that hear the line's rate, and sim::respond checks CRC and address before it
 * dispatches to the register read or write. Answers given at once are merged by collide, and
 * planReply turns a reply into timed pieces with the chosen faults applied. The meters in the Bus
 * keep their state between requests, so an address write decides which later requests a module
 * takes.
 */
#include "tools/simcore.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace sim
{

// Works from the low bit up with the reversed polynomial 0xA001; empty input gives the start value
// 0xFFFF.
uint16_t crc16(const QByteArray &bytes)
{
    uint16_t crc = 0xFFFF;
    for (char c : bytes) {
        crc ^= static_cast<uint8_t>(c);
        for (int i = 0; i < 8; ++i)
            crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
    }
    return crc;
}

QByteArray withCrc(const QByteArray &bytes)
{
    const uint16_t crc = crc16(bytes);
    QByteArray out = bytes;
    out.append(char(crc & 0xFF));
    out.append(char(crc >> 8));
    return out;
}

bool crcValid(const QByteArray &frame)
{
    // The size test also guarantees respond the address and function bytes it indexes.
    return frame.size() >= 4 && withCrc(frame.left(frame.size() - 2)) == frame;
}

// High byte first, unlike the CRC: bytes 0x01 0x2C give 300. The casts stop a negative char from
// filling the upper bits.
static uint16_t word(const QByteArray &b, int at)
{
    return uint16_t((uint8_t(b[at]) << 8) | uint8_t(b[at + 1]));
}

QByteArray exceptionReply(uint8_t address, uint8_t function, Exception code)
{
    QByteArray out;
    out.append(char(address));
    out.append(char(function | 0x80));
    out.append(char(code));
    return withCrc(out);
}

static std::optional<QByteArray> readRegisters(const Meter &meter, const QByteArray &req)
{
    const uint8_t address = uint8_t(req[0]);
    if (req.size() != 8)
        return exceptionReply(address, 0x03, IllegalDataValue);
    const int start = word(req, 2);
    const int count = word(req, 4);
    // At 125 registers the byte count is 250, which still fits its single byte. Counts of 9 to 125
    // pass here and are refused below as a bad address instead.
    if (count < 1 || count > 125)
        return exceptionReply(address, 0x03, IllegalDataValue);
    if (start + count > RegisterCount)
        return exceptionReply(address, 0x03, IllegalDataAddress);
    QByteArray out;
    out.append(char(address));
    out.append(char(0x03));
    out.append(char(2 * count));
    for (int r = start; r < start + count; ++r) {
        out.append(char(meter.registers[r] >> 8));
        out.append(char(meter.registers[r] & 0xFF));
    }
    return withCrc(out);
}

static std::optional<QByteArray> writeRegister(Meter &meter, const QByteArray &req)
{
    const uint8_t address = uint8_t(req[0]);
    if (req.size() != 8)
        return exceptionReply(address, 0x06, IllegalDataValue);
    if (word(req, 2) != 0) // only the address register is writable
        return exceptionReply(address, 0x06, IllegalDataAddress);
    const int value = word(req, 4);
    if (value < 1 || value > 255) // 0 is the broadcast address
        return exceptionReply(address, 0x06, IllegalDataValue);
    meter.address = uint8_t(value);
    // The echo is the request's own bytes, so it still carries the old address, or 0 for a
    // broadcast.
    return req;
}

std::optional<QByteArray> respond(Meter &meter, const QByteArray &request)
{
    if (!crcValid(request))
        return std::nullopt;
    const uint8_t address = uint8_t(request[0]);
    const uint8_t function = uint8_t(request[1]);
    const bool broadcast = address == 0;
    if (!broadcast && address != meter.address)
        return std::nullopt;
    // The module echoes a broadcast address change (that is how the tool
    // learns it was heard) but answers no other broadcast.
    if (function == 0x06)
        return writeRegister(meter, request);
    // Must stay below the function 6 branch: placed above it, this test would drop the broadcast
    // address change.
    if (broadcast)
        return std::nullopt;
    if (function == 0x03)
        return readRegisters(meter, request);
    return exceptionReply(address, function, IllegalFunction);
}

std::array<uint16_t, 5> valuesFor(const Options &o, uint8_t address)
{
    for (const ModuleValues &m : o.moduleValues)
        if (m.address == address)
            return m.values;
    return o.values;
}

int baudFor(const Options &o, uint8_t address)
{
    int all = 0;
    // An entry for the address itself wins wherever it stands, while an entry for 0 is only
    // remembered. With 0:9600 and 5:19200, module 5 gets 19200 and module 2 gets 9600.
    for (const auto &[a, baud] : o.bauds) {
        if (a == address)
            return baud;
        if (a == 0)
            all = baud;
    }
    return all;
}

Bus::Bus(const Options &o)
{
    const auto has = [](const std::vector<uint8_t> &list, uint8_t a) {
        return std::find(list.begin(), list.end(), a) != list.end();
    };
    for (uint8_t a : o.addresses) {
        Meter m;
        m.address = a;
        m.baud = baudFor(o, a);
        const auto v = valuesFor(o, a);
        std::copy(v.begin(), v.end(), m.registers.begin());
        meters.push_back(m);
        silent.push_back(has(o.silent, a));
        // meters and silent must grow in step, since Bus::respond uses one index for both. The
        // twin copies address, rate and silence, and sits right after its module.
        if (has(o.twins, a)) {
            // No two modules read quite alike.
            Meter twin = m;
            twin.registers[0] = uint16_t(twin.registers[0] + 7);
            twin.registers[1] = uint16_t(twin.registers[1] + 3);
            meters.push_back(twin);
            silent.push_back(silent.back());
        }
    }
}

std::optional<std::pair<QByteArray, size_t>> Bus::respond(const QByteArray &request, int lineBaud)
{
    std::vector<QByteArray> answers;
    size_t first = 0;
    for (size_t i = 0; i < meters.size(); ++i) {
        // A module at another rate hears noise, which it does not answer.
        if (lineBaud > 0 && meters[i].baud > 0 && meters[i].baud != lineBaud)
            continue;
        // Silent modules are asked too, so an address change still takes effect in them; only
        // their reply is dropped.
        auto reply = sim::respond(meters[i], request);
        if (reply && !silent[i]) {
            if (answers.empty())
                first = i;
            answers.push_back(*reply);
        }
    }
    if (answers.empty())
        return std::nullopt;
    return std::make_pair(collide(answers), first);
}

QByteArray collide(const std::vector<QByteArray> &answers)
{
    QByteArray out;
    for (const QByteArray &a : answers) {
        if (out.isEmpty()) {
            out = a;
            continue;
        }
        // A reading of 12345 (0x3039) and its twin's 12352 (0x3040) come out as 0x3000. Bytes past
        // the shorter answer pass unchanged.
        for (qsizetype k = 0; k < a.size(); ++k) {
            if (k < out.size())
                out[k] = char(uint8_t(out[k]) & uint8_t(a[k]));
            else
                out.append(a[k]);
        }
    }
    return out;
}

double lineMs(qsizetype bytes, int baud)
{
    return baud > 0 ? double(bytes) * 10 * 1000 / baud : 0;
}

std::array<uint16_t, 3> driftValues(const std::array<uint16_t, 3> &base, double seconds)
{
    constexpr double twoPi = 2 * std::numbers::pi;
    // A slow swing of a few percent with a faint ripple, so that each poll
    // shows a slightly different reading; power follows voltage and current.
    const double v =
        1 + 0.02 * std::sin(twoPi * seconds / 37) + 0.002 * std::sin(twoPi * seconds / 1.7);
    const double i =
        1 + 0.05 * std::sin(twoPi * seconds / 23 + 1.0) + 0.003 * std::sin(twoPi * seconds / 2.3);
    // A base near the top can swing past 16 bits: 65535 times 1.02 is about 66846, which is held
    // at 65535 instead of wrapping to a small reading.
    const auto clamp = [](double x) { return uint16_t(std::clamp(std::lround(x), 0L, 65535L)); };
    return {clamp(base[0] * v), clamp(base[1] * i), clamp(base[2] * v * i)};
}

std::vector<Piece> planReply(const QByteArray &reply, const Options &o)
{
    if (o.noReply || reply.isEmpty())
        return {};
    QByteArray line = reply;
    if (o.badCrc) {
        line[line.size() - 2] = char(line[line.size() - 2] ^ 0xFF);
        line[line.size() - 1] = char(line[line.size() - 1] ^ 0xFF);
    }
    if (o.strayByte)
        line.prepend(char(StrayByte));
    // Never more pieces than bytes, so no piece is empty. Eight bytes in 3 pieces end at 2, 5 and
    // 8; with no delay and a 20 ms gap they go out at 0, 20 and 40 ms.
    const int pieces = std::clamp(o.split, 1, int(line.size()));
    std::vector<Piece> out;
    int from = 0;
    for (int k = 0; k < pieces; ++k) {
        // Spread the bytes as evenly as possible over the pieces.
        const int to = int((qsizetype(k) + 1) * line.size() / pieces);
        out.push_back({o.delayMs + k * o.gapMs, line.mid(from, to - from)});
        from = to;
    }
    return out;
}

std::vector<Frame> RequestFramer::feed(const QByteArray &bytes, double nowMs)
{
    std::vector<Frame> frames;
    for (char c : bytes) {
        // Old bytes must be flushed before the new one is appended, or two requests would run
        // together. This covers a caller that did not poll between them; the bytes of one call
        // share nowMs, so a positive silence can only show before the first.
        if (!m_buffer.isEmpty() && nowMs - m_lastMs >= m_silenceMs) {
            frames.push_back(take());
        }
        if (m_buffer.isEmpty())
            m_firstMs = nowMs;
        m_buffer.append(c);
        m_lastMs = nowMs;
        // A whole request ends the frame at once; anything longer than any
        // RTU frame is line noise, and the next byte starts afresh.
        if ((m_buffer.size() == 8 && crcValid(m_buffer)) || m_buffer.size() >= 256)
            frames.push_back(take());
    }
    return frames;
}

std::optional<Frame> RequestFramer::poll(double nowMs)
{
    if (m_buffer.isEmpty() || nowMs - m_lastMs < m_silenceMs)
        return std::nullopt;
    return take();
}

std::optional<double> RequestFramer::deadline() const
{
    if (m_buffer.isEmpty())
        return std::nullopt;
    return m_lastMs + m_silenceMs;
}

Frame RequestFramer::take()
{
    Frame f{m_buffer, m_firstMs};
    m_buffer.clear();
    return f;
}

} // namespace sim
