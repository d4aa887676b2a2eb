#pragma once

#include "state/appstate.h"

inline const QString AppTitle = QStringLiteral("Quorvel");

// The one message box of the tool: modal, OK only, no icon, title "Quorvel".
void ShowMessage(const QString &text);
