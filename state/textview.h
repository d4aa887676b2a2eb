#pragma once

#include <QString>

// What the handlers need of a read-only text box: its text. The window's
// own box implements it, so the handlers stay below the widgets that draw.
class TextView
{
public:
    virtual QString toPlainText() const = 0;
    virtual void setPlainText(const QString &text) = 0;

protected:
    TextView() = default;
    TextView(const TextView &) = default;
    TextView &operator=(const TextView &) = default;
    ~TextView() = default;
};
