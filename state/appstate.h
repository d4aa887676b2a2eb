#pragma once

#include <QString>
#include <cstdint>
#include <functional>

// Program-wide variables, reachable by every handler.
struct Module1 {
    QString PortSettings;
    int16_t CurrentPort = 0;
    int16_t OpenedPort = 0;
    QString ParityLetter;
};

// Window-level variables of frmmain, in declaration order. The workbook
// references (xlApp, xlBook, xlSheet) are held by the recorder that owns them.
struct FormVars {
    QString SendHex;
    QString RecvHex;
    QString RowNo;
    QString BookName;
    QString AppPath;
    QString RecordFlag;
};

// Button captions are the only record of port, polling and recording state,
// and handlers compare them as whole texts.
namespace Caption
{
inline const QString PortClosed = QStringLiteral("打开串口");
inline const QString PortOpen = QStringLiteral("关闭串口");
inline const QString PollIdle = QStringLiteral("采 集");
inline const QString Polling = QStringLiteral("停 止");
inline const QString Record = QStringLiteral("记 录");
inline const QString Recording = QStringLiteral("记录中");
inline const QString Save = QStringLiteral("保 存");
} // namespace Caption

// Texts of the message boxes and the status line.
namespace Msg
{
inline const QString OpenPortFirst = QStringLiteral("请先打开串口！");
inline const QString BadParameter = QStringLiteral("参数设置错误！");
inline const QString NoModuleAddress = QStringLiteral("模块地址未设置！");
inline const QString NoSuchPort = QStringLiteral("串口不存在！");
inline const QString PortInUse = QStringLiteral("串口已打开！");
inline const QString OtherError = QStringLiteral("其它错误");
inline const QString CommError = QStringLiteral("通讯数据错误！");
inline const QString CommOk = QStringLiteral("通讯数据正常！");
} // namespace Msg

// Shows one modal message box (OK only, no icon, title "Quorvel"). Areas get
// it passed in so that tests can see the text without a modal loop.
using MessageFn = std::function<void(const QString &)>;
