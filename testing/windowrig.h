#pragma once

#include "app/frmmain.h"
#include "state/appstate.h"
#include "testing/scratch.h"
#include "testing/waituntil.h"

#include <QStringList>
#include <memory>

// Shows the window and waits for its first paint, after which the value
// labels' font is settled.
inline bool showUntilReadingFont(frmmain &w)
{
    w.show();
    return waitUntil([&] { return w.readingFontSettled(); });
}

// The real window in a scratch working folder that holds com.txt; the text
// of every message box is collected in `messages` instead of shown.
struct WindowRig {
    ScratchFolder folder;
    QStringList messages;
    std::unique_ptr<frmmain> w;

    explicit WindowRig(const QByteArray &settings = Com1Settings) : folder(settings) {}
    ~WindowRig() { w.reset(); } // the window goes before its folder

    // The folder is ready and is the working folder.
    bool enter() { return folder.enter(); }
    MessageFn collect()
    {
        return [this](const QString &text) { messages << text; };
    }
    // Runs Load, as start-up does.
    frmmain &open()
    {
        w = std::make_unique<frmmain>(collect());
        return *w;
    }
};
