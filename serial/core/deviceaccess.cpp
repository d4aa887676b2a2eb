/*
 * Looks up the mode and ownership of a device file and words the reason for a refused access.
 * deviceRights gathers the facts, modeText renders the mode, and accessObstacle joins them with
 * the error code into one text for the log.
 */
#include "serial/core/deviceaccess.h"

#include <QFile>
#include <cerrno>

#ifndef Q_OS_WIN
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#endif

std::optional<DeviceRights> deviceRights(const QString &device)
{
#ifdef Q_OS_WIN
    Q_UNUSED(device);
    return std::nullopt;
#else
    struct stat st {
    };
    // stat follows links, so for a link these are the rights of the device it leads to.
    if (::stat(QFile::encodeName(device).constData(), &st) != 0)
        return std::nullopt;
    DeviceRights rights;
    rights.mode = st.st_mode;
    const passwd *pw = ::getpwuid(st.st_uid);
    // pw points to storage that a later lookup may overwrite, so the name is copied at once; an id
    // without an account shows as its number.
    rights.owner = pw ? QString::fromLocal8Bit(pw->pw_name) : QString::number(st.st_uid);
    const group *gr = ::getgrgid(st.st_gid);
    rights.group = gr ? QString::fromLocal8Bit(gr->gr_name) : QString::number(st.st_gid);
    return rights;
#endif
}

QString modeText(unsigned mode)
{
    QString text;
    switch (mode & 0170000) {
    case 0020000:
        text += QLatin1Char('c');
        break;
    case 0060000:
        text += QLatin1Char('b');
        break;
    case 0040000:
        text += QLatin1Char('d');
        break;
    case 0120000:
        text += QLatin1Char('l');
        break;
    default:
        text += QLatin1Char('-');
        break;
    }
    const char letters[] = "rwx";
    // Bit 8 is the owner's read bit and the letters repeat every three bits, so 0020660 gives
    // crw-rw----.
    for (int bit = 8; bit >= 0; --bit)
        text += (mode & (1u << bit)) ? QLatin1Char(letters[(8 - bit) % 3]) : QLatin1Char('-');
    return text;
}

QString accessObstacle(const QString &device, int error, const std::optional<DeviceRights> &rights)
{
    if (error == EPERM)
        return QStringLiteral(
                   "operation not permitted, whatever the rights of %1: a device policy "
                   "keeps this program from the device (a systemd service's DevicePolicy= "
                   "without DeviceAllow=%1 rw, or a container's device rules)")
            .arg(device);
    if (!rights)
        return QStringLiteral("permission denied");
    const QString is = QStringLiteral("permission denied: %1 is %2 %3:%4")
                           .arg(device, modeText(rights->mode), rights->owner, rights->group);
    // Joining the group helps only if it has both bits: 0640 & 0060 is 0040, so that file gets the
    // owner's advice.
    constexpr unsigned GroupReadWrite = 0060;
    if ((rights->mode & GroupReadWrite) == GroupReadWrite)
        return QStringLiteral("%1; add the user to the group %2 (sudo usermod -aG %2 $USER) and "
                              "log in again")
            .arg(is, rights->group);
    return QStringLiteral("%1: only its owner %2 may read and write it, and no group helps; "
                          "run as %2, or give the device a group with a udev rule")
        .arg(is, rights->owner);
}
