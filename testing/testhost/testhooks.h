#pragma once

#include "state/appstate.h"

class frmmain;

// Ways for tests to drive the real program without a mouse, each switched on
// by an environment variable. Built into quorvel-testhost only; the program
// users get has none of this.
//
//   QUORVEL_TEST_APPPATH=DIR   workbooks (and their journals) go to DIR
//   QUORVEL_TEST_MESSAGES=1    message box texts go to stdout, one line each
//                              (line breaks as \n), and no box shows
//   QUORVEL_TEST_AUTOSTART=1   once the window is up: 打开串口, 采 集, 记 录
//   QUORVEL_TEST_PREFILL_ROWS=N  with AUTOSTART: the new workbook starts
//                              with N readings (0 to 65532) already in it
//   QUORVEL_TEST_SHOWN=1       each new set of the three readings shown goes
//                              to stdout as "shown: 12.345V 0.123mA 1.234W",
//                              then what a screen reader is told of each
//                              text box: "box: Send (read-only text): 01 03…"
//                              (where no other way to read the window is at
//                              hand, as under Wine)
//
// Progress goes to stdout, one line each, so a test can wait for it.
void installTestHooks(frmmain &window);

// The window's message function: `box`, or with QUORVEL_TEST_MESSAGES=1 the
// line on stdout.
MessageFn testMessages(MessageFn box);
