#pragma once

#include "logger/core/health.h"
#include "logger/reading/reading.h"

// Whatever the bus logger hands its readings to: the workbooks, the broker,
// the page, the console. Each is called on the bus thread, in the order the
// sinks were added, and decides for itself what a reading costs it: one
// that nobody is using does nothing per reading.
class ReadingSink
{
public:
    virtual ~ReadingSink() = default;

    // A reading once it is whole: its place in the run and in its workbook,
    // its totals.
    virtual void take(const LoggedReading &reading) = 0;
    // Whether this sink sends the reading's JSON on: then it is written
    // once, into the reading, before the first sink takes it.
    virtual bool wantsJson() const { return false; }
    // A module lost (false) or answering again (true); every module is lost
    // with the port.
    virtual void moduleAnswering(int /*address*/, bool /*answering*/) {}
    // The bus cycle is over: what was held for it can go on.
    virtual void cycleEnded() {}
    // The bus's health changed; receivers limit their own rate. It changes
    // with every poll: the health is put together only while a sink wants it.
    virtual bool wantsHealth() const { return false; }
    virtual void healthChanged(const BusHealth & /*health*/) {}
};
