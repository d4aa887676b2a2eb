#pragma once

class QWidget;

// SIGTERM, SIGINT and SIGHUP (a logout, a kill, Ctrl+C) close the window the
// normal way, so the settings are written and an open recording is saved.
void closeOnTerminationSignals(QWidget *window);
