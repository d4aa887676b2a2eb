#include "logger/systemzone.h"

#include <QByteArray>
#include <QtGlobal>
#include <ctime>

void pinSystemTimeZone()
{
    if (qEnvironmentVariableIsSet("TZ"))
        return;
    // The leading colon names a file; Qt reads ":/etc/localtime" as the
    // system's zone too.
    qputenv("TZ", QByteArrayLiteral(":/etc/localtime"));
    tzset();
}
