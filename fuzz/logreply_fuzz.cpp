// The logger's search for a module's reply in whatever the line delivers,
// fed in pieces: never a crash, and what it takes is a whole frame from
// that module with a right CRC, judged without harm.

#include "fuzz/fuzzcheck.h"
#include "logger/core/buscycle.h"
#include "protocol/core/modbus.h"
#include "serial/core/hextext.h"

#include <QByteArray>
#include <QLocale>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    // The first byte is the module polled, the second how many bytes each
    // piece of the rest carries.
    const uint8_t address = data[0];
    const size_t piece = size_t(data[1] % 16) + 1;
    QByteArray rx;
    for (size_t at = 2; at < size; at += piece) {
        rx.append(reinterpret_cast<const char *>(data + at), qsizetype(std::min(piece, size - at)));
        const qsizetype before = rx.size();
        const auto frame = takeReply(rx, address);
        FUZZ_CHECK(rx.size() <= before);
        if (!frame)
            continue;
        FUZZ_CHECK(frame->size() >= 5);
        FUZZ_CHECK(uint8_t((*frame)[0]) == address);
        FUZZ_CHECK(AppendCRC(*frame, uint8_t(frame->size() - 3)) == *frame);
        // Judged on the bytes as the window judges their hex text.
        const auto r = judgeReply(*frame, address, QLocale::c());
        const QString recvHex = hexText(*frame);
        FUZZ_CHECK(r.has_value() ==
                   (replyAccepted(recvHex, hexText(PollRequest(address))) && frame->size() == 15));
        if (r) {
            const auto shown = decodeReadings(recvHex, QLocale::c());
            FUZZ_CHECK(shown && *shown == r->texts);
            for (int i = 0; i < 3; ++i)
                FUZZ_CHECK(r->texts[size_t(i)] ==
                           formatThousandths(r->raw[size_t(i)], QLocale::c()) + (i == 0   ? "V"
                                                                                 : i == 1 ? "mA"
                                                                                          : "W"));
        }
    }
    return 0;
}
