// Builds the controls of frmmain at their designed places, in twips.
#include "app/frmmain.h"
#include "app/look/look.h"
#include "app/textbox/textbox.h"
#include "app/widgets.h"
#include "protocol/core/modbus.h"
#include "serial/line/mscomm.h"

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QTimer>

namespace
{
const QString WindowTitle =
    QStringLiteral("Quorvel") + QString(37, u' ') + QStringLiteral("Skerrow");

// Qt paints a child's own background only with auto-fill on, so the palette colour alone would not
// show. Only the Window role is changed; text colours stay as they were.
void whiteBackground(QWidget *w)
{
    QPalette pal = w->palette();
    pal.setColor(QPalette::Window, Qt::white);
    w->setPalette(pal);
    w->setAutoFillBackground(true);
}

QGroupBox *frame(QWidget *parent, const QString &title, QRect geometry)
{
    auto *f = new QGroupBox(title, parent);
    f->setGeometry(geometry);
    f->setFont(songFont(12, true));
    whiteBackground(f);
    return f;
}

// Auto-sized labels grow from their designed corner to fit the face in use,
// which may be wider than the one the layout was drawn with.
QLabel *label(QWidget *parent, const QString &text, QRect geometry, bool autoSize = true)
{
    auto *l = new QLabel(text, parent);
    l->setGeometry(geometry);
    l->setFont(songFont(10.5));
    whiteBackground(l);
    // Must come after setFont, because sizeHint is measured in the current font. expandedTo takes
    // the larger of both sizes, so a label never gets smaller than designed.
    if (autoSize)
        l->resize(l->sizeHint().expandedTo(geometry.size()));
    return l;
}

// The type parameter lets Combo1 be a PortCombo with the same set-up as the other boxes. The
// caller gets a box with nothing selected and an empty text field, even when `items` is not empty.
template <typename Combo = ComboBox>
Combo *combo(QWidget *parent, QRect geometry, const QStringList &items, bool enabled)
{
    auto *c = new Combo(parent);
    // The font and the place first, so the text field that being editable
    // brings is laid out once, in its final font and size.
    c->setFont(windowFont());
    c->setGeometry(geometry);
    c->setEditable(true);
    // Typed text must never grow the fixed lists.
    c->setInsertPolicy(QComboBox::NoInsert);
    c->addItems(items);
    // Qt selects the first entry when items are added to an empty box. Without this reset the box
    // would start with an entry nobody chose, and selecting position 0 later would be no change of
    // index.
    c->setCurrentIndex(-1);
    c->setEditText(QString());
    c->setEnabled(enabled);
    return c;
}

QPushButton *pushButton(QWidget *parent, const QString &text, QRect geometry, const QFont &font)
{
    auto *b = new QPushButton(text, parent);
    b->setGeometry(geometry);
    b->setFont(font);
    return b;
}

// Gets no font here: settleReadingFont sets one after the first paint, and until then the label
// has no text to show.
QLabel *valueLabel(QWidget *parent, QRect geometry, const QColor &text)
{
    auto *l = new QLabel(parent);
    l->setGeometry(geometry);
    l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    l->setFrameStyle(QFrame::Box | QFrame::Plain);
    l->setLineWidth(1);
    QPalette pal = l->palette();
    pal.setColor(QPalette::Window, Qt::black);
    pal.setColor(QPalette::WindowText, text);
    l->setPalette(pal);
    l->setAutoFillBackground(true);
    return l;
}

// What a framed, right-aligned label leaves for its text in `font`: its
// contents less the indent Qt keeps at the aligned side (half an "x").
qreal textRoom(const QLabel *label, const QFont &font)
{
    // Whole pixels, as Qt itself divides.
    const int indent = QFontMetrics(font).horizontalAdvance(u'x') / 2;
    // contentsRect already leaves out the frame. With contents 87 pixels wide and an "x" of 9, the
    // indent is 9 / 2 = 4 and 83 pixels remain.
    return label->contentsRect().width() - indent;
}

TextBox *textBox(QWidget *parent, QRect geometry)
{
    auto *t = new TextBox(parent);
    t->setGeometry(geometry);
    t->setFont(songFont(10.5));
    t->setDocumentMargin(1);
    return t;
}
} // namespace

// Has to run before connectHandlers and Form_Load, which use the pointers set here. Each control
// is a child of the window or of a frame, so Qt deletes it with its parent, and its geometry
// counts from that parent's corner.
void frmmain::buildControls()
{
    setWindowTitle(WindowTitle);
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    // Every control has a fixed place and no layout would follow a resize, so the size is locked
    // and the flags above offer no maximize button.
    setFixedSize(tw(7560), tw(5565));
    move(tw(2400), tw(2730));
    whiteBackground(this);

    // Positions 0 to 8, the range portIndexFromLine accepts; "3" in com.txt selects position 2,
    // COM3. On closing, the position plus one is written back, so the order must stay in step with
    // the numbers.
    const QStringList ports = {"COM1", "COM2", "COM3", "COM4", "COM5",
                               "COM6", "COM7", "COM8", "COM9"};

    Frame1 = frame(this, QStringLiteral(" 通讯设置 "), twRect(120, 120, 2175, 4095));
    Label1 = label(Frame1, QStringLiteral("串口号"), twRect(240, 480, 630, 210));
    Combo1 = combo<PortCombo>(Frame1, twRect(960, 480, 975, 300), ports, true);
    Label2 = label(Frame1, QStringLiteral("波特率"), twRect(240, 1080, 630, 210));
    // This box and the three below it start disabled. Form_Load still sets their texts: the rate
    // from com.txt, the others to fixed values.
    Combo2 = combo(Frame1, twRect(960, 1080, 975, 300), {"4800", "9600", "115200"}, false);
    Label3 = label(Frame1, QStringLiteral("校验位"), twRect(240, 1680, 630, 210));
    Combo3 = combo(Frame1, twRect(960, 1680, 975, 300),
                   {QStringLiteral("无校验"), QStringLiteral("奇校验"), QStringLiteral("偶校验")},
                   false);
    Label4 = label(Frame1, QStringLiteral("数据位"), twRect(240, 2280, 630, 210));
    Combo4 = combo(Frame1, twRect(960, 2280, 975, 300), {"8", "7", "6"}, false);
    Label5 = label(Frame1, QStringLiteral("停止位"), twRect(240, 2880, 630, 210));
    Combo5 = combo(Frame1, twRect(960, 2880, 975, 300), {"1", "2"}, false);
    Shape1 = new CircleShape(Frame1);
    Shape1->setGeometry(twRect(400, 3480, 255, 375));
    Command1 = pushButton(Frame1, Caption::PortClosed, twRect(950, 3480, 975, 375), windowFont());

    Frame7 = frame(this, QStringLiteral(" 采  集 "), twRect(2640, 120, 4815, 2895));
    m_label17[0] = label(Frame7, QStringLiteral("模块地址:"), twRect(240, 480, 945, 210));
    // Form_Load fills the list with 1 to 254. Only slots 0 and 2 of this array are built; slot 1
    // stays null, and so does what Combo_Addr(1) returns.
    m_comboAddr[2] = combo(Frame7, twRect(1400, 480, 1335, 300), {}, true);
    const QString names[3] = {QStringLiteral("电    压:"), QStringLiteral("电    流:"),
                              QStringLiteral("功    率:")};
    const QColor colours[3] = {QColor(0, 192, 0), QColor(192, 0, 0), QColor(192, 0, 192)};
    // The index ties name, colour and value label together: 0 voltage, 1 current, 2 power. Rows
    // are 600 twips apart, so the last value label starts at 1000 + 1200 = 2200 and ends at 2575,
    // inside the frame's 2895.
    for (int i = 0; i < 3; ++i) {
        m_label18[i] = label(Frame7, names[i], twRect(240, 1080 + 600 * i, 945, 210));
        QPalette pal = m_label18[i]->palette();
        pal.setColor(QPalette::WindowText, Qt::black);
        m_label18[i]->setPalette(pal);
        m_aiShow[i] = valueLabel(Frame7, twRect(1400, 1000 + 600 * i, 1335, 375), colours[i]);
    }
    Picture1 = new QLabel(Frame7);
    Picture1->setGeometry(twRect(3360, 360, 1095, 975));
    Picture1->setPixmap(drawLogo());
    Picture1->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // A label takes no focus by default; without this its place in the tab order below would have
    // no effect.
    Picture1->setFocusPolicy(Qt::TabFocus);
    whiteBackground(Picture1);
    Label8 = label(Picture1, QStringLiteral("Skerrow"), twRect(180, 600, 735, 255), false);
    // Sized by hand instead of growing freely: the width is that of the text, but at most what is
    // left of the picture to the right of the label's corner, about 1095 - 180 = 915 twips.
    Label8->resize(qMin(Picture1->width() - Label8->x(), Label8->sizeHint().width()),
                   Label8->height());
    Command2 = pushButton(Frame7, Caption::Record, twRect(3360, 1500, 1095, 480), songFont(15));
    Command_OK3 =
        pushButton(Frame7, Caption::PollIdle, twRect(3360, 2160, 1095, 480), songFont(15));

    // Coarse timers may drift by 5 %; the module is sampled at a steady rhythm.
    Timer2 = new QTimer(this);
    // Neither timer is started here; connectHandlers passes both to PollHandlers.
    Timer2->setInterval(500);
    Timer2->setTimerType(Qt::PreciseTimer);
    Timer1 = new QTimer(this);
    Timer1->setInterval(300);
    Timer1->setTimerType(Qt::PreciseTimer);
    MSComm1 = new MSComm(this);

    Frame2 = frame(this, QStringLiteral(" 模块地址更改 "), twRect(2640, 3240, 4815, 975));
    Label6 = label(Frame2, QStringLiteral("模块地址:"), twRect(240, 450, 945, 210));
    m_comboAddr[0] = combo(Frame2, twRect(1400, 400, 1335, 300), {}, true);
    Command_OK1 =
        pushButton(Frame2, QStringLiteral("确 定"), twRect(3360, 300, 1095, 495), songFont(15));

    Label9 = new ClickLabel(MakerAddressText, this);
    Label9->setGeometry(twRect(2640, 4280, 4695, 255));
    Label9->setFont(songFont(12));
    whiteBackground(Label9);
    {
        QPalette pal = Label9->palette();
        pal.setColor(QPalette::WindowText, QColor(128, 128, 255));
        Label9->setPalette(pal);
    }
    Label9->setCursor(Qt::PointingHandCursor);

    m_label13[0] = label(this, QStringLiteral("Send:"), twRect(450, 4680, 525, 210));
    m_text1[0] = textBox(this, twRect(1080, 4620, 2775, 315));
    Label7 = label(this, QStringLiteral("Message:"), twRect(4080, 4680, 840, 210));
    Message_Show = textBox(this, twRect(5040, 4620, 2415, 315));
    Label14 = label(this, QStringLiteral("Receive:"), twRect(120, 5200, 840, 210));
    Text2 = textBox(this, twRect(1080, 5160, 6375, 315));

    // Focus order as designed; labels, frames and disabled boxes take none.
    QWidget *order[] = {Command_OK1, m_comboAddr[0], Command_OK3,  m_comboAddr[2], Command1, Combo1,
                        m_text1[0],  Text2,          Message_Show, Command2,       Picture1};
    // Each call links one pair, so the pairs must be set from front to back. The 11 widgets give
    // 10 calls, and all of them must exist by now.
    for (size_t i = 0; i + 1 < std::size(order); ++i)
        setTabOrder(order[i], order[i + 1]);
    // The window is not shown yet; Qt keeps this choice and gives the button the focus once the
    // window becomes active.
    Command_OK1->setFocus();
}

void frmmain::settleReadingFont()
{
    // Several paints can each queue a call before the first one runs; the later ones end here.
    if (m_readingFontSettled)
        return;
    // Set before the fonts change, so that repaints they cause queue no further call.
    m_readingFontSettled = true;
    // One font for the three, in which every reading fits whole.
    const QFont readings =
        readingFont(14.25, QLocale().decimalPoint(), readingUnits(),
                    [label = m_aiShow[0]](const QFont &f) { return textRoom(label, f); });
    // The room was measured on the first label only. That holds for all three because they are
    // built with the same size and frame; a label of another width would need its own measure.
    for (QLabel *l : m_aiShow)
        l->setFont(readings);
}
