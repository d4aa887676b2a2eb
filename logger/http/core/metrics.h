#pragma once

#include "logger/core/health.h"

#include <QByteArray>

// The Prometheus text format (version 0.0.4) of one health value: the
// readings in base units, reply and cycle counters, the port and the spool.
inline constexpr char MetricsContentType[] = "text/plain; version=0.0.4; charset=utf-8";

QByteArray metricsText(const BusHealth &health);
