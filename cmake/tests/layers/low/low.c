/*
 * Gives the inline lowValue() a linkable function, so lowCount() returns 1.
 */
#include "low/low.h"

int lowCount(void)
{
    return lowValue();
}
