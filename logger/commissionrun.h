#pragma once

#include "logger/core/logoptions.h"

// The runs of quorvel-log that commission a bus rather than log it
// (--list-ports, --scan, --assign): each ends by itself and returns the exit
// status.
int runCommission(const LogOptions &options);
