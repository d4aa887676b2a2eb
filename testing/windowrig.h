#pragma once

#include "app/frmmain.h"
#include "state/appstate.h"
#include "testing/scratch.h"

#include <QStringList>
#include <memory>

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
