/*
 * Adds one to low's inline lowValue(), so highValue() is 2.
 */
#ifndef HIGH_H
#define HIGH_H
#include "low/low.h"
static inline int highValue(void)
{
    return lowValue() + 1;
}
int highCount(void);
#endif
