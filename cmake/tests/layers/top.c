/*
 * Exits 0 while highValue() is one above lowValue(): 2 - 1 - 1.
 */
#include "high/high.h"
#include "low/low.h"

int main(void)
{
    return highValue() - lowValue() - 1;
}
