#pragma once

#include <QString>

// Why a serial port cannot be opened, told apart so that the user knows what
// to do about it.
enum class OpenFailure { None, NoSuchDevice, InUse, Permission, Other };

// The failure that an errno value from opening or accessing a device means.
OpenFailure openFailureFromErrno(int error);

// One line: what failed and what to do. `port` is what the user gave,
// `device` the device it named (empty when none).
QString openFailureText(OpenFailure failure, const QString &port, const QString &device,
                        const QString &detail = {});
