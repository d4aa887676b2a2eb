#pragma once

#include <QString>
#include <optional>

// Who may use a device file: its owner, group and mode bits.
struct DeviceRights {
    QString owner;
    QString group;
    unsigned mode = 0; // st_mode, type bits included
};

// The device's rights as the system shows them, or nothing when it cannot
// be looked at.
std::optional<DeviceRights> deviceRights(const QString &device);

// "crw-rw----", as ls shows the mode.
QString modeText(unsigned mode);

// What keeps this program from `device`, which refused it with `error`
// (EACCES or EPERM), in words for a log: the file's mode, owner and group and
// what to do about them, or a device policy when the system refuses what the
// rights would allow.
QString accessObstacle(const QString &device, int error, const std::optional<DeviceRights> &rights);
