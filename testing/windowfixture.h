#pragma once

#include "testing/portsfolder.h"
#include "testing/windowrig.h"

#include <QLocale>
#include <gtest/gtest.h>

// GoogleTest fixture around WindowRig: numbers in the C locale, and the COM1
// link a test placed is gone afterwards.
class WindowFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(rig.enter());
        QLocale::setDefault(QLocale::c());
    }
    void TearDown() override
    {
        w.reset();
        PortsFolder::remove(1);
        QLocale::setDefault(QLocale::c());
    }

    WindowRig rig;
    std::unique_ptr<frmmain> &w = rig.w;
    QStringList &messages = rig.messages;
};
