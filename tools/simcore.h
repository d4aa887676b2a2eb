#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

// The simulated meter module without any I/O: option parsing, request framing,
// the answers of the module and how faults bend them.
namespace sim
{

// CRC-16/MODBUS of the whole byte sequence (as sent: low byte first).
uint16_t crc16(const QByteArray &bytes);
// The bytes followed by their CRC, low byte first.
QByteArray withCrc(const QByteArray &bytes);
// At least address, function and CRC, and the CRC matches.
bool crcValid(const QByteArray &frame);

enum Exception : uint8_t { IllegalFunction = 1, IllegalDataAddress = 2, IllegalDataValue = 3 };

// Registers 0..4 are millivolts, microamperes, milliwatts and two more values;
// 5..7 read as zero. Reads beyond register 7 are refused.
constexpr int RegisterCount = 8;

struct Meter {
    uint8_t address = 1;
    std::array<uint16_t, RegisterCount> registers{};
    int baud = 0; // > 0: hears only a line set to this rate
};

QByteArray exceptionReply(uint8_t address, uint8_t function, Exception code);

// The module's answer to one framed request, or nullopt when it keeps silent
// (bad CRC, another address, a broadcast it does not answer). A write to
// register 0 changes the module's address after the echo has been built.
std::optional<QByteArray> respond(Meter &meter, const QByteArray &request);

// Slowly moving, plausible readings around the base values, for the demo.
std::array<uint16_t, 3> driftValues(const std::array<uint16_t, 3> &base, double seconds);

// Registers 0..4 of one module of a bus, given as --values N:V,I,P.
struct ModuleValues {
    uint8_t address = 0;
    std::array<uint16_t, 5> values{};
};

struct Options {
    uint8_t address = 1; // the first of addresses
    // Every module played on the line, in the order given; one by default.
    std::vector<uint8_t> addresses{1};
    std::array<uint16_t, 5> values{12345, 123, 1234, 0, 0};
    std::vector<ModuleValues> moduleValues; // overrides values for those modules
    std::vector<uint8_t> silent;            // modules that never answer
    std::vector<uint8_t> twins;             // a second module at each of these addresses
    // The rate each module hears at: address 0 for every module not named.
    std::vector<std::pair<uint8_t, int>> bauds;
    bool echo = false;    // the adapter sends each request back before any answer
    int turnaroundMs = 0; // > 0: the silence a module needs after an answer on the line
    int lineBaud = 0;     // > 0: answers take as long as on a wire at this rate
    bool drift = false;
    bool noReply = false;
    int delayMs = 0;
    int split = 1;
    int gapMs = 20;
    bool badCrc = false;
    bool strayByte = false;
    int garbagePerSecond = 0;
    QString logFile;
    QString link; // "COM1" .. "COM999", empty for none
};

struct ParsedOptions {
    Options options;
    bool help = false;
    bool version = false;
    QString error; // non-empty: the command line was refused
};

ParsedOptions parseOptions(const QStringList &args);

// Registers 0..4 that the module at `address` starts with.
std::array<uint16_t, 5> valuesFor(const Options &o, uint8_t address);

// The rate a module at `address` hears at; 0: whatever the line is set to.
int baudFor(const Options &o, uint8_t address);

// The modules sharing one line. A request is answered by the module it is
// addressed to, when the line runs at the rate that module hears at; a
// broadcast address change is taken by every module. Modules that answer at
// once drive the line together: where their answers differ, a 0 bit of
// either wins (as two drivers on one pair do), so two modules at one address
// give a garbled answer, while the same echo from several stays whole.
struct Bus {
    std::vector<Meter> meters;
    std::vector<bool> silent; // per meter

    explicit Bus(const Options &o);
    // The answer and the index of the first module that gives it; nullopt
    // when nothing answers. `lineBaud` is the rate the master set; 0 hears
    // every module.
    std::optional<std::pair<QByteArray, size_t>> respond(const QByteArray &request,
                                                         int lineBaud = 0);
};

// Answers that go out at once, as the line carries them: bitwise AND, as long
// as the longest.
QByteArray collide(const std::vector<QByteArray> &answers);

// Milliseconds a frame of `bytes` takes on a wire at `baud`, 10 bits a byte.
double lineMs(qsizetype bytes, int baud);
QString helpText();

// One piece of a reply and when to send it, in ms after the request ended.
struct Piece {
    int atMs;
    QByteArray bytes;
};

constexpr uint8_t StrayByte = 0x00;

// The reply as the faults in `o` put it on the line (empty: nothing is sent).
std::vector<Piece> planReply(const QByteArray &reply, const Options &o);

// A request as the module saw it: its bytes and when its first byte came.
struct Frame {
    QByteArray bytes;
    double arrivalMs;
};

// Cuts the byte stream into requests: a frame ends after a silence, or as
// soon as eight bytes with a valid CRC are in (both requests the tool sends
// are eight bytes), so an answer need not wait for the silence.
class RequestFramer
{
public:
    explicit RequestFramer(double silenceMs) : m_silenceMs(silenceMs) {}

    // Bytes that arrived at `nowMs`; returns the frames they completed.
    std::vector<Frame> feed(const QByteArray &bytes, double nowMs);
    // The frame ended by silence, once `nowMs` has reached deadline().
    std::optional<Frame> poll(double nowMs);
    // When the bytes held so far end as a frame, if nothing more arrives.
    std::optional<double> deadline() const;

private:
    Frame take();

    double m_silenceMs;
    QByteArray m_buffer;
    double m_firstMs = 0;
    double m_lastMs = 0;
};

} // namespace sim
