/*
 * Exercises the simulator's logic through direct calls, with no process, port or real clock: times
 * go in as plain numbers, so every run gives the same result. The tests follow a request along its
 * path: bytes are cut into frames, one module or a whole bus answers a frame, and the answer is
 * planned as timed pieces with the configured faults. Option parsing is checked by itself and also
 * supplies the settings for the bus tests. Many expected frames are built with withCrc(), so they
 * are only as good as the literal frames in the CRC test.
 */
#include "testing/printto.h"
#include "tools/simcore.h"

#include <gtest/gtest.h>

using namespace sim;

namespace
{

// QByteArray::fromHex() skips characters that are not hex digits, so the spaces between byte pairs
// are there only for the reader.
QByteArray bytes(const char *hex)
{
    return QByteArray::fromHex(QByteArray(hex));
}

// A request as a master sends it: the bytes with their CRC.
QByteArray req(const char *hex)
{
    return withCrc(bytes(hex));
}

// The address is left at its default, and the tests below count on that being 1. The first five
// registers are nonzero and all different, so a reply with registers swapped or shifted cannot
// pass; in hex they are 3039, 007B, 04D2, 0007 and 0008.
Meter meter1()
{
    Meter m;
    m.registers = {12345, 123, 1234, 7, 8, 0, 0, 0};
    return m;
}

// The CRC bytes are written out here instead of being computed, which ties withCrc() to fixed
// results, including the order of the two bytes.
TEST(SimCrc, MatchesKnownFrames)
{
    EXPECT_EQ(withCrc(bytes("01 03 00 00 00 05")), bytes("01 03 00 00 00 05 85 C9"));
    EXPECT_EQ(withCrc(bytes("00 06 00 00 00 10")), bytes("00 06 00 00 00 10 89 D7"));
    EXPECT_TRUE(crcValid(bytes("01 03 0A 30 39 00 7B 04 D2 00 00 00 00 68 89")));
    EXPECT_FALSE(crcValid(bytes("01 03 0A 30 39 00 7B 04 D2 00 00 00 00 68 88")));
    // The Modbus CRC starts at FFFF, so FF FF is the correct CRC of zero bytes. The check must
    // refuse it by length, or two noise bytes would count as a valid frame.
    EXPECT_FALSE(crcValid(bytes("FF FF")));
}

// An exception reply is the function code with its top bit set, then a reason: 03 becomes 83, 10
// becomes 90. The limit is on start plus count: register 7 with count 1 is answered, register 7
// with count 2 gets reason 02, and a count of 0 gets reason 03. Address 0 is accepted for writing
// but stays unanswered for reading.
TEST(SimRespond, Answers)
{
    const struct {
        const char *what;
        QByteArray request;
        // nullopt means that the module stays silent, which is different from answering with an
        // exception.
        std::optional<QByteArray> reply;
        // Checked in the refused cases too, so a write that is answered with an exception but
        // still changes the address fails here.
        uint8_t addressAfter;
    } cases[] = {
        {"poll", req("01 03 00 00 00 05"), req("01 03 0A 30 39 00 7B 04 D2 00 07 00 08"), 1},
        {"one register", req("01 03 00 00 00 01"), req("01 03 02 30 39"), 1},
        {"eight registers", req("01 03 00 00 00 08"),
         req("01 03 10 30 39 00 7B 04 D2 00 07 00 08 00 00 00 00 00 00"), 1},
        {"last register", req("01 03 00 07 00 01"), req("01 03 02 00 00"), 1},
        {"beyond register 7", req("01 03 00 07 00 02"), req("01 83 02"), 1},
        {"far beyond", req("01 03 01 00 00 01"), req("01 83 02"), 1},
        {"no registers", req("01 03 00 00 00 00"), req("01 83 03"), 1},
        {"other function", req("01 04 00 00 00 01"), req("01 84 01"), 1},
        {"long other function", req("01 10 00 00 00 01 02 00 05"), req("01 90 01"), 1},
        {"bad CRC", bytes("01 03 00 00 00 05 85 C8"), std::nullopt, 1},
        {"other module", req("02 03 00 00 00 05"), std::nullopt, 1},
        {"broadcast read", req("00 03 00 00 00 05"), std::nullopt, 1},
        {"broadcast change", req("00 06 00 00 00 10"), req("00 06 00 00 00 10"), 16},
        {"own-address change", req("01 06 00 00 00 05"), req("01 06 00 00 00 05"), 5},
        {"change to 0", req("00 06 00 00 00 00"), req("00 86 03"), 1},
        {"change above 255", req("00 06 00 00 01 00"), req("00 86 03"), 1},
        {"write another register", req("01 06 00 01 00 05"), req("01 86 02"), 1},
        {"short write", req("01 06 00 00 05"), req("01 86 03"), 1},
        {"too short", bytes("01 03"), std::nullopt, 1},
    };
    for (const auto &c : cases) {
        // A new meter for each case, since an address change would otherwise decide who answers in
        // the cases after it.
        Meter m = meter1();
        EXPECT_EQ(respond(m, c.request), c.reply) << c.what;
        EXPECT_EQ(m.address, c.addressAfter) << c.what;
    }
}

TEST(SimRespond, NewAddressAfterChange)
{
    Meter m = meter1();
    // Asserted because the two checks below mean nothing if the change was not accepted.
    ASSERT_TRUE(respond(m, req("00 06 00 00 00 07")));
    // The old address falls silent at once, while the registers keep their values under the new
    // one.
    EXPECT_FALSE(respond(m, req("01 03 00 00 00 05")));
    EXPECT_EQ(respond(m, req("07 03 00 00 00 01")), req("07 03 02 30 39"));
}

TEST(SimFaults, PlanReply)
{
    const QByteArray reply = req("01 03 02 30 39"); // 7 bytes
    // Builds an Options from the defaults and lets the lambda alter just the fields the case is
    // about.
    const auto opts = [](auto change) {
        Options o;
        change(o);
        return o;
    };
    QByteArray flipped = reply;
    // Bytes 5 and 6 are the CRC at the end of the seven-byte reply. Inverting both leaves address,
    // length and data intact, so only the CRC check can reject the frame.
    flipped[5] = char(flipped[5] ^ 0xFF);
    flipped[6] = char(flipped[6] ^ 0xFF);

    const struct {
        const char *what;
        Options o;
        std::vector<Piece> expected;
    } cases[] = {
        {"plain", Options{}, {{0, reply}}},
        {"no reply", opts([](Options &o) { o.noReply = true; }), {}},
        {"delay", opts([](Options &o) { o.delayMs = 150; }), {{150, reply}}},
        {"bad crc", opts([](Options &o) { o.badCrc = true; }), {{0, flipped}}},
        {"stray", opts([](Options &o) { o.strayByte = true; }), {{0, bytes("00") + reply}}},
        {"split",
         opts([](Options &o) {
             // Seven bytes in three pieces give 2, 2 and 3: the last piece takes the remainder.
             // The delay moves the whole plan and the gap separates the starts, so the pieces go
             // out at 10, 10 + 40 = 50 and 10 + 80 = 90 ms. The next case asks for 100 pieces and
             // gets seven of one byte, 20 ms apart by default, because no piece may be empty.
             o.split = 3;
             o.gapMs = 40;
             o.delayMs = 10;
         }),
         {{10, reply.mid(0, 2)}, {50, reply.mid(2, 2)}, {90, reply.mid(4)}}},
        {"split finer than bytes",
         opts([](Options &o) { o.split = 100; }),
         {{0, reply.mid(0, 1)},
          {20, reply.mid(1, 1)},
          {40, reply.mid(2, 1)},
          {60, reply.mid(3, 1)},
          {80, reply.mid(4, 1)},
          {100, reply.mid(5, 1)},
          {120, reply.mid(6, 1)}}},
    };
    for (const auto &c : cases) {
        const auto got = planReply(reply, c.o);
        // Must stop the test on a mismatch, as the loop below indexes both lists by the size of
        // one.
        ASSERT_EQ(got.size(), c.expected.size()) << c.what;
        for (size_t k = 0; k < got.size(); ++k) {
            EXPECT_EQ(got[k].atMs, c.expected[k].atMs) << c.what << " piece " << k;
            EXPECT_EQ(got[k].bytes, c.expected[k].bytes) << c.what << " piece " << k;
        }
    }
}

TEST(SimFramer, FramesByLengthAndSilence)
{
    const QByteArray poll = req("01 03 00 00 00 05");
    // Four milliseconds without a byte end a frame; all times below are in the same unit.
    RequestFramer f(4.0);

    // Eight bytes with a valid CRC end a frame at once, even in pieces.
    EXPECT_TRUE(f.feed(poll.left(3), 100.0).empty());
    auto frames = f.feed(poll.mid(3), 101.0);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].bytes, poll);
    // The arrival time is that of the frame's first byte at 100, not of the byte that completed it
    // at 101.
    EXPECT_EQ(frames[0].arrivalMs, 100.0);
    // With nothing buffered there is no silence to wait for, so a caller has no timer to set.
    EXPECT_FALSE(f.deadline());

    // A longer request ends with the silence after it.
    const QByteArray longer = req("01 10 00 00 00 01 02 00 05");
    // Eleven bytes with the CRC. The first eight do not form a valid frame, so the early cut does
    // not apply and the framer has to wait.
    EXPECT_TRUE(f.feed(longer, 200.0).empty());
    // The last bytes came at 200, and 200 + 4 = 204. The deadline itself already counts as
    // expired: poll() gives nothing at 203 and the frame at 204.
    EXPECT_EQ(f.deadline(), std::optional<double>(204.0));
    EXPECT_FALSE(f.poll(203.0));
    auto late = f.poll(204.0);
    ASSERT_TRUE(late);
    EXPECT_EQ(late->bytes, longer);

    // A bad CRC is not cut at eight bytes; the silence ends it.
    QByteArray broken = poll;
    // The last CRC byte was C9, so zero makes the frame invalid without changing its length.
    broken[7] = 0;
    EXPECT_TRUE(f.feed(broken, 300.0).empty());
    late = f.poll(310.0);
    ASSERT_TRUE(late);
    EXPECT_EQ(late->bytes, broken);

    // Bytes after a silence start a new frame even before poll() is asked.
    EXPECT_TRUE(f.feed(bytes("55"), 400.0).empty());
    // The 20 ms since the lone byte exceed the 4 ms limit, so this one call returns two frames:
    // the old byte closed by the silence, then the poll completed by its own CRC. Without the
    // split the stray byte would spoil the poll.
    frames = f.feed(poll, 420.0);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].bytes, bytes("55"));
    EXPECT_EQ(frames[1].bytes, poll);
    EXPECT_EQ(frames[1].arrivalMs, 420.0);

    // Noise longer than any frame is cut off rather than kept growing.
    frames = f.feed(QByteArray(600, char(0x55)), 500.0);
    // The buffer was empty before, so both frames come from the 600 bytes, with no silence needed
    // to end them.
    EXPECT_EQ(frames.size(), 2u);
}

// Limits are tested on both sides: a delay of 60s passes and 61s does not, address 255 passes and
// 256 does not. Some refusals concern combinations and not values: a gap is refused unless a split
// is given too, and a module named for values or silence must be on the bus.
TEST(SimOptions, CommandLines)
{
    const struct {
        QStringList args;
        bool ok;
        // May be empty, for refused command lines and where being accepted is all that matters.
        std::function<bool(const Options &)> check;
    } cases[] = {
        {{},
         true,
         [](const Options &o) {
             // The defaults that other tests rely on: module 1 with 12345, 123 and 1234, sent in
             // one piece.
             return o.address == 1 && o.values[0] == 12345 && o.values[1] == 123 &&
                    o.values[2] == 1234 && !o.drift && o.split == 1 && o.link.isEmpty();
         }},
        {{"--address", "16"}, true, [](const Options &o) { return o.address == 16; }},
        {{"--address=255"}, true, [](const Options &o) { return o.address == 255; }},
        {{"--values", "1,2,3"},
         true,
         [](const Options &o) {
             // Three values are enough; the two left out become 0.
             return o.values == std::array<uint16_t, 5>{1, 2, 3, 0, 0};
         }},
        {{"--values=0,65535,3,4,5"},
         true,
         [](const Options &o) {
             return o.values == std::array<uint16_t, 5>{0, 65535, 3, 4, 5};
         }},
        {{"--drift", "--no-reply", "--bad-crc", "--stray-byte"},
         true,
         [](const Options &o) { return o.drift && o.noReply && o.badCrc && o.strayByte; }},
        {{"--delay", "250", "--split", "3", "--gap", "40"},
         true,
         [](const Options &o) { return o.delayMs == 250 && o.split == 3 && o.gapMs == 40; }},
        {{"--delay", "1.5s", "--split", "2", "--gap", "0"},
         true,
         [](const Options &o) { return o.delayMs == 1500 && o.gapMs == 0; }},
        {{"--delay=60s"}, true, [](const Options &o) { return o.delayMs == 60000; }},
        {{"--garbage", "500"}, true, [](const Options &o) { return o.garbagePerSecond == 500; }},
        {{"--log-requests", "/tmp/x.log"},
         true,
         [](const Options &o) { return o.logFile == "/tmp/x.log"; }},
        {{"--link", "COM9"}, true, [](const Options &o) { return o.link == "COM9"; }},
        {{"--link", "COM12"}, true, [](const Options &o) { return o.link == "COM12"; }},
        {{"--address", "1-3,7"},
         true,
         [](const Options &o) {
             // A list expands to single addresses in the order given, and the plain address field
             // holds the first of them.
             return o.address == 1 && o.addresses == std::vector<uint8_t>{1, 2, 3, 7};
         }},
        {{"--address", "1,2", "--values", "2:1,2,3", "--values", "4,5,6"},
         true,
         [](const Options &o) {
             // Values with an address prefix belong to that module, and values without one serve
             // the rest. The general set comes later on this command line and still does not
             // replace module 2's own.
             return valuesFor(o, 2) == std::array<uint16_t, 5>{1, 2, 3, 0, 0} &&
                    valuesFor(o, 1) == std::array<uint16_t, 5>{4, 5, 6, 0, 0};
         }},
        {{"--silent", "2,3", "--address", "1-3"},
         true,
         [](const Options &o) {
             // Here --silent stands before --address, so whether a module is on the bus can be
             // judged only after all options are read.
             return o.silent == std::vector<uint8_t>{2, 3};
         }},
        {{"--line-baud", "9600"}, true, [](const Options &o) { return o.lineBaud == 9600; }},
        {{"--address", "1,1"}, false, {}},
        {{"--address", "3-1"}, false, {}},
        {{"--values", "0:1,2,3"}, false, {}},
        {{"--values", "2:1,2"}, false, {}},
        {{"--silent", "x"}, false, {}},
        {{"--line-baud", "10"}, false, {}},
        // Only modules on the bus can be given values or silence.
        {{"--values", "2:1,2,3"}, false, {}},
        {{"--address", "1-3", "--values", "4:1,2,3"}, false, {}},
        {{"--silent", "2"}, false, {}},
        {{"--address", "5", "--silent", "1"}, false, {}},
        {{"--address", "248-255", "--values", "255:1,2,3", "--silent", "248"}, true, {}},
        {{"--delay", "61s"}, false, {}},
        {{"--delay", "--drift"}, false, {}},
        {{"--address", "0"}, false, {}},
        {{"--address", "256"}, false, {}},
        {{"--address", "x"}, false, {}},
        {{"--address"}, false, {}},
        {{"--values", "1,2"}, false, {}},
        {{"--values", "1,2,3,4,5,6"}, false, {}},
        {{"--values", "1,2,65536"}, false, {}},
        {{"--values", "1,-2,3"}, false, {}},
        {{"--delay", "-5"}, false, {}},
        {{"--split", "0"}, false, {}},
        {{"--gap", "10"}, false, {}},
        {{"--garbage", "0"}, false, {}},
        {{"--link", "COM1000"}, false, {}},
        {{"--link", "COM01"}, false, {}},
        {{"--link", "../COM1"}, false, {}},
        {{"--link", "com1"}, false, {}},
        {{"--log-requests"}, false, {}},
        {{"--drift=yes"}, false, {}},
        {{"--frobnicate"}, false, {}},
        {{"-x"}, false, {}},
        {{"COM1"}, false, {}},
    };
    for (const auto &c : cases) {
        const ParsedOptions p = parseOptions(c.args);
        const std::string line = c.args.join(' ').toStdString();
        EXPECT_EQ(p.error.isEmpty(), c.ok) << line << ": " << p.error.toStdString();
        // Calling an empty std::function throws, hence the second condition.
        if (c.ok && c.check) {
            EXPECT_TRUE(c.check(p.options)) << line;
        }
    }
    EXPECT_TRUE(parseOptions({"--help"}).help);
    EXPECT_TRUE(parseOptions({"-h"}).help);
    // A refused value is named in the message.
    EXPECT_TRUE(parseOptions({"--delay", "soon"}).error.contains("soon"));
    EXPECT_TRUE(parseOptions({"--frobnicate"}).error.contains("--frobnicate"));
    // The message repeats the bus as the user typed it, and falls back to the default address 1
    // when --address was not given, as the next check shows.
    EXPECT_EQ(parseOptions({"--address", "1-3", "--values", "4:1,2,3"}).error,
              "option --values names module 4, which is not on the bus (--address 1-3)");
    EXPECT_EQ(parseOptions({"--silent", "2"}).error,
              "option --silent names module 2, which is not on the bus (--address 1)");
    // A word that looks like an option is not swallowed as a value; otherwise --drift would be
    // lost and the message would point at the wrong mistake.
    EXPECT_EQ(parseOptions({"--delay", "--drift"}).error,
              "option --delay needs a value before '--drift'");
}

TEST(SimDrift, SlowAndPlausible)
{
    const std::array<uint16_t, 3> base{12000, 500, 6000};
    std::array<uint16_t, 3> previous = driftValues(base, 0);
    bool moved = false;
    for (double t = 0.5; t < 120; t += 0.5) {
        const auto v = driftValues(base, t);
        for (int r = 0; r < 3; ++r) {
            // Within a few percent of the base, and only a little per poll.
            EXPECT_NEAR(v[r], base[r], base[r] * 0.08) << "t=" << t << " r=" << r;
            // For the base of 12000 this allows 240 between two polls half a second apart, against
            // 960 from the base over the whole run.
            EXPECT_NEAR(v[r], previous[r], base[r] * 0.02) << "t=" << t << " r=" << r;
            // Values that never change would satisfy both limits above, so movement has to be
            // proved separately.
            moved = moved || v[r] != previous[r];
        }
        previous = v;
    }
    EXPECT_TRUE(moved);
    // At the top of a register's range the values stay near it: they do not
    // wrap round to small numbers.
    for (double t = 0; t < 60; t += 0.25)
        for (const uint16_t v : driftValues({65535, 65535, 65535}, t))
            EXPECT_GE(v, 65535 * 0.92) << "t=" << t;
    // The drift is in proportion to the base, so a register at zero stays at exactly zero and
    // cannot dip below it and wrap.
    EXPECT_EQ(driftValues({0, 0, 0}, 3), (std::array<uint16_t, 3>{0, 0, 0}));
}

} // namespace

TEST(SimBus, EachModuleAnswersForItself)
{
    Options o =
        parseOptions({"--address", "1-3", "--values", "2:100,200,300", "--silent", "3"}).options;
    Bus bus(o);
    ASSERT_EQ(bus.meters.size(), 3u);
    const auto two = bus.respond(withCrc(QByteArray::fromHex("020300000005")));
    ASSERT_TRUE(two);
    EXPECT_EQ(two->second, 1u);
    // The prefixed values in hex: 100 is 0064, 200 is 00C8 and 300 is 012C; the two not given read
    // as 0.
    EXPECT_EQ(two->first, withCrc(QByteArray::fromHex("02030A006400C8012C00000000")));
    EXPECT_TRUE(bus.respond(withCrc(QByteArray::fromHex("010300000005"))));
    // Module 3 is on the bus but set silent, while 4 below does not exist; from the line the two
    // look the same.
    EXPECT_FALSE(bus.respond(withCrc(QByteArray::fromHex("030300000005"))));
    EXPECT_FALSE(bus.respond(withCrc(QByteArray::fromHex("040300000005"))));
    // A broadcast address change reaches every module; one echo comes back.
    const auto echo = bus.respond(withCrc(QByteArray::fromHex("000600000009")));
    ASSERT_TRUE(echo);
    // This includes module 3: silence suppresses its answers, but it still hears and obeys the
    // change.
    for (const Meter &m : bus.meters)
        EXPECT_EQ(m.address, 9);
    // Ten bits go over the line for each byte: 23 * 10 / 9600 s is 23.958 ms.
    EXPECT_NEAR(lineMs(23, 9600), 23.958, 0.001);
}

// Two modules at one address answer at once and garble each other; the same
// echo from several stays whole. A module set to its own rate hears only a
// line set to it.
TEST(SimBus, TwinsCollideAndRatesSeparate)
{
    const ParsedOptions p = parseOptions({"--address", "1,2,3", "--twin", "2", "--baud", "3:19200",
                                          "--echo", "--turnaround", "5ms"});
    ASSERT_TRUE(p.error.isEmpty()) << p.error.toStdString();
    EXPECT_TRUE(p.options.echo);
    EXPECT_EQ(p.options.turnaroundMs, 5);
    EXPECT_EQ(baudFor(p.options, 3), 19200);
    // 0 stands for no rate of its own; such a module answers at 9600 below without having been set
    // to it.
    EXPECT_EQ(baudFor(p.options, 1), 0);
    Bus bus(p.options);
    // Three addresses plus the twin. The twin sits right after its original, so indexes 1 and 2
    // are the pair at address 2.
    ASSERT_EQ(bus.meters.size(), 4u);
    const auto twins = bus.respond(withCrc(QByteArray::fromHex("020300000005")), 9600);
    ASSERT_TRUE(twins);
    // The garbled answer keeps the full length of a five-register reply, so a master can tell the
    // collision only by the CRC.
    EXPECT_EQ(twins->first.size(), 15);
    EXPECT_FALSE(crcValid(twins->first));
    EXPECT_TRUE(crcValid(bus.respond(withCrc(QByteArray::fromHex("010300000005")), 9600)->first));
    const QByteArray three = withCrc(QByteArray::fromHex("030300000005"));
    // The same bytes go unheard at 9600 and are answered at 19200, so the line rate alone makes
    // the difference.
    EXPECT_FALSE(bus.respond(three, 9600));
    EXPECT_TRUE(bus.respond(three, 19200));
    // Both twins take the new address and echo it alike.
    const QByteArray write = withCrc(QByteArray::fromHex("020600000007"));
    const auto echo = bus.respond(write, 9600);
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->first, write);
    EXPECT_EQ(bus.meters[1].address, 7);
    EXPECT_EQ(bus.meters[2].address, 7);

    // Colliding bytes combine by bitwise AND: F0 & 3F is 30 and FF & 0F is 0F. The third byte has
    // no partner and passes unchanged. Equal frames come out of an AND as they went in, which fits
    // the intact echo above.
    EXPECT_EQ(collide({QByteArray::fromHex("F0FF"), QByteArray::fromHex("3F0F01")}),
              QByteArray::fromHex("300F01"));
    // Each text is a fragment the message must contain, not the whole of it. The --twin case gives
    // no --address, so only module 1 is on the bus.
    for (const auto &[args, said] : std::vector<std::pair<QStringList, const char *>>{
             {{"--twin", "4"}, "option --twin names module 4, which is not on the bus"},
             {{"--baud", "9601"},
              "invalid value '9601' for --baud: expected one of 1200, 2400, 4800, 9600, 19200, "
              "38400, 57600, 115200"},
             {{"--baud", "0:9600"}, "expected an address 1..255 before the colon"},
             {{"--address", "1", "--baud", "2:9600"}, "option --baud names module 2"},
             {{"--turnaround", "11s"}, "for --turnaround"}}) {
        const QString error = parseOptions(args).error;
        EXPECT_TRUE(error.contains(QString::fromUtf8(said))) << error.toStdString();
    }
}
