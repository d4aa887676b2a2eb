/*
 * Gives the inline highValue() a linkable function, so highCount() returns 2.
 */
#include "high.h"

int highCount(void)
{
    return highValue();
}
