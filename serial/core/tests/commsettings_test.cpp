/*
 * Pins down which settings texts parseCommSettings turns into a LineSettings and which it answers
 * with nullopt. One table pairs each text with its expected result and a single loop compares the
 * two, so a new case is one more row.
 */
#include "serial/core/commsettings.h"

#include <gtest/gtest.h>

namespace
{

struct Case {
    const char *text;
    std::optional<LineSettings> expected;
};

using Parity = LineSettings::Parity;
using Data = LineSettings::DataBits;
using Stop = LineSettings::StopBits;

LineSettings line(qint32 baud, Parity parity, Data data, Stop stop)
{
    return {baud, parity, data, stop};
}

TEST(ParseCommSettings, AcceptsUsableTextsAndRejectsTheRest)
{
    // The accepted rows also fix what is tolerated: a lower-case parity letter and blanks around
    // each field. 2147483647 is the largest qint32, so one more must be refused rather than wrap
    // to a negative rate.
    const Case cases[] = {
        {"9600,N,8,1", line(9600, Parity::None, Data::Eight, Stop::One)},
        {"4800,E,7,2", line(4800, Parity::Even, Data::Seven, Stop::Two)},
        {"115200,O,6,1.5", line(115200, Parity::Odd, Data::Six, Stop::OneAndHalf)},
        {"300,M,5,1", line(300, Parity::Mark, Data::Five, Stop::One)},
        {"1200,s,8,1", line(1200, Parity::Space, Data::Eight, Stop::One)},
        {" 9600 , N , 8 , 1 ", line(9600, Parity::None, Data::Eight, Stop::One)},
        {"2147483647,N,8,1", line(2147483647, Parity::None, Data::Eight, Stop::One)},
        // a rate that is not a positive whole number
        {"0,N,8,1", std::nullopt},
        {"-9600,N,8,1", std::nullopt},
        {"+9600,N,8,1", std::nullopt},
        {"96.00,N,8,1", std::nullopt},
        {"9600x,N,8,1", std::nullopt},
        {"2147483648,N,8,1", std::nullopt},
        {"99999999999999999999,N,8,1", std::nullopt},
        // parity letter missing (no match in the parity list) or unknown
        {"9600,,8,1", std::nullopt},
        {"9600,X,8,1", std::nullopt},
        {"9600,\u017F,8,1", std::nullopt}, // long s: upper-cases to S outside ASCII
        {"9600,NN,8,1", std::nullopt},
        // data and stop bits
        {"9600,N,9,1", std::nullopt},
        {"9600,N,4,1", std::nullopt},
        {"9600,N,8,3", std::nullopt},
        {"9600,N,8,0", std::nullopt},
        // empty fields and wrong field counts
        {"", std::nullopt},
        {",N,8,1", std::nullopt},
        {"9600,N,8,", std::nullopt},
        {"9600,N,8", std::nullopt},
        {"9600,N,8,1,", std::nullopt},
        {"9600;N;8;1", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // Whole optionals are compared, so a wrong field fails as surely as a wrong verdict.
        // fromUtf8 turns the two bytes of the long s into the single character U+017F that its row
        // is about.
        EXPECT_EQ(parseCommSettings(QString::fromUtf8(c.text)), c.expected);
    }
}

} // namespace
