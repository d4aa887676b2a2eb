#include "app/messagebox.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

void ShowMessage(const QString &text)
{
    QMessageBox box(QMessageBox::NoIcon, AppTitle, text, QMessageBox::Ok,
                    QApplication::activeWindow());
    // Some styles put an icon on the button; the box carries none at all.
    box.button(QMessageBox::Ok)->setIcon(QIcon());
    box.exec();
}
