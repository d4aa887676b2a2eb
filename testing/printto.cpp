/*
 * Prints Qt text as quoted UTF-8, bytes like 01 ff.
 */
#include "testing/printto.h"

void PrintTo(const QString &s, std::ostream *os)
{
    *os << '"' << s.toStdString() << '"';
}

void PrintTo(const QByteArray &b, std::ostream *os)
{
    *os << b.toHex(' ').toStdString();
}
