// The priority of each kind of event line, on texts as the logger writes them.
#include "logger/eventlevel.h"

#include <gtest/gtest.h>

namespace
{

// One line of the table below. The cases fill it by position, text first and level second, so a
// new member belongs after these two or every case has to change.
struct Case {
    // UTF-8 bytes, since a workbook name may hold characters such as 时 and 地址. It points at a
    // string literal, which lives as long as the program, so copying a Case into the parameter
    // list leaves nothing dangling.
    const char *text;
    EventLevel level;
};

// Holds no state: it only gives TEST_P the parameter. GoogleTest makes a new object for each case,
// so a wrong level for one text does not keep the others from being checked.
class EventLevelTest : public testing::TestWithParam<Case>
{
};

// Runs once for each Case, on the text alone: no logger, bus or broker is started.
TEST_P(EventLevelTest, Classifies)
{
    // fromUtf8() matches how the literals are stored. Both levels are compared as int, so a
    // mismatch prints as two numbers, and the text streamed after them tells which line was judged
    // wrongly.
    EXPECT_EQ(int(eventLevel(QString::fromUtf8(GetParam().text))), int(GetParam().level))
        << GetParam().text;
}

// The cases put near-identical wordings side by side because the start of a line does not settle
// its level. "stop: every workbook saved" is a Notice, but "stop: 1 workbooks could not be saved"
// is an Error; "MQTT: cannot reach the broker" is a Warning, but "MQTT: cannot write the spool" is
// an Error. The texts are typed out here, so an event line that is reworded must be changed here
// too for its new wording to be tested. With the prefix left empty the tests are named by
// position, from EventLevelTest.Classifies/0 on, so a case put in the middle renumbers those after
// it.
INSTANTIATE_TEST_SUITE_P(
    , EventLevelTest,
    testing::Values(
        // Failures: a reading may be lost, or a workbook is not where it should be.
        Case{"module 2: cannot save 2024-03-05_14时07分09秒_地址2 into /var/lib/quorvel/b: No "
             "space left on device; kept with its journal for another try",
             EventLevel::Error},
        Case{"stop: 1 workbooks could not be saved; their journals stay in /x and are recovered "
             "at the next start",
             EventLevel::Error},
        Case{"module 1: cannot create the journal: Permission denied; readings from now on are "
             "lost if the program ends before the save",
             EventLevel::Error},
        Case{"cannot read the journal /x/.a.journal; left as it is", EventLevel::Error},
        Case{"cannot save the workbook of the journal /x/.a.journal; kept for the next start",
             EventLevel::Error},
        Case{"cannot write to standard output: Input/output error; stopping", EventLevel::Error},
        Case{"MQTT: the broker b:1883 refused the login of user 'r' (not authorised); readings "
             "wait in the spool, retrying",
             EventLevel::Error},
        Case{"MQTT: TLS with b:8883 failed: the broker's certificate could not be verified "
             "against the system's CA store (x); readings wait in the spool, retrying",
             EventLevel::Error},
        Case{"MQTT: cannot write the spool: disk full; readings still go into the workbooks but "
             "not to the broker",
             EventLevel::Error},
        // Losses that the logger rides out.
        Case{"totals: /x/quorvel-totals-ab.json is damaged (not JSON: unterminated object at byte "
             "12); kept aside as quorvel-totals-ab.json.damaged-20270104-061500-1a2b; the "
             "lifetime totals start again from 0",
             EventLevel::Warning},
        Case{"totals: cannot write /x/quorvel-totals-ab.json: No space left on device; trying "
             "again every second",
             EventLevel::Warning},
        Case{"totals: written again to /x/quorvel-totals-ab.json", EventLevel::Notice},
        Case{"port lost: COM1 (/dev/ttyUSB0): No such file or directory; trying again every 3 s",
             EventLevel::Warning},
        Case{"module 3 lost: no answer; polled less often until it answers", EventLevel::Warning},
        Case{"MQTT: lost the broker b:1883 (connection lost); readings wait in the spool, "
             "retrying",
             EventLevel::Warning},
        Case{"MQTT: cannot reach the broker b:1883 (refused); readings wait in the spool, "
             "retrying",
             EventLevel::Warning},
        Case{"MQTT: the spool /x reached its cap of 1G; readings still go into the workbooks but "
             "not to the broker until it drains",
             EventLevel::Warning},
        Case{"warning: one cycle over 9 modules takes about 249 ms at 9600 baud",
             EventLevel::Warning},
        Case{"module 1: the journal had vanished and is written again: /x/.a.journal",
             EventLevel::Warning},
        // Start, stop and what comes back.
        Case{"start: port COM1 (/dev/ttyUSB0) at 9600 baud, modules 1,2, every 500 ms",
             EventLevel::Notice},
        Case{"stop: every workbook saved", EventLevel::Notice},
        Case{"port back: COM1 (/dev/ttyUSB0)", EventLevel::Notice},
        Case{"module 3 back", EventLevel::Notice},
        Case{"MQTT: the broker b:1883 is back after 4.2 s; sending 12 waiting reading(s)",
             EventLevel::Notice},
        Case{"recovered /x/a.xlsx (17 readings)", EventLevel::Notice},
        // The rest.
        Case{"module 2: saved /x/a.xlsx (65533 readings)", EventLevel::Info},
        Case{"module 2: rollover, a full; recording goes on in b", EventLevel::Info},
        Case{"module 1: new workbook after a (12 readings)", EventLevel::Info},
        Case{"MQTT: connected to b:1883; 0 waiting reading(s)", EventLevel::Info},
        Case{"cycles: 120, 55.1 ms on average, 61.0 ms the longest, 0 missed", EventLevel::Info}));

} // namespace
