#include "messagebox.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

namespace
{
MessageFn &hook()
{
    static MessageFn h;
    return h;
}
} // namespace

void setMessageHook(MessageFn h)
{
    hook() = std::move(h);
}

void ShowMessage(const QString &text)
{
    if (hook()) {
        hook()(text);
        return;
    }
    QMessageBox box(QMessageBox::NoIcon, AppTitle, text, QMessageBox::Ok,
                    QApplication::activeWindow());
    // Some styles put an icon on the button; the box carries none at all.
    box.button(QMessageBox::Ok)->setIcon(QIcon());
    box.exec();
}
