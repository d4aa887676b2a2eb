#pragma once

#include "serial/core/portmap.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

// Devices in a scratch folder, with a ports folder and a by-id folder of
// links to them, stand in for the system's: no device of the machine is
// looked at.
class ScratchPortsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_scratch.isValid());
        m_scan.portsFolder = m_scratch.filePath("ports");
        m_scan.byIdFolder = m_scratch.filePath("by-id");
        QDir().mkpath(m_scan.portsFolder);
        QDir().mkpath(m_scan.byIdFolder);
    }
    // A plain file standing for a device node; its canonical path.
    QString device(const QString &name)
    {
        const QString path = m_scratch.filePath(name);
        QFile f(path);
        if (!f.exists() && f.open(QIODevice::WriteOnly))
            f.close();
        return QFileInfo(path).canonicalFilePath();
    }

    QTemporaryDir m_scratch;
    PortScan m_scan;
};
