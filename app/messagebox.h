#pragma once

#include "appstate.h"

inline const QString AppTitle = QStringLiteral("Quorvel");

// The one message box of the tool: modal, OK only, no icon, title "Quorvel".
void ShowMessage(const QString &text);

// With a hook set, the text goes to the hook instead of a modal box, so a test
// can see what would have been shown. An empty hook restores the real box.
void setMessageHook(MessageFn hook);
