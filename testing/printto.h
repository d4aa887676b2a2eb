#pragma once

// How GoogleTest shows Qt values in a failure: texts quoted, bytes in hex.
#include <QByteArray>
#include <QString>
#include <ostream>

void PrintTo(const QString &s, std::ostream *os);
void PrintTo(const QByteArray &b, std::ostream *os);
