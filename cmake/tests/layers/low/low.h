/*
 * Being static inline, lowValue() needs no linking with low.c.
 */
#ifndef LOW_H
#define LOW_H
static inline int lowValue(void)
{
    return 1;
}
int lowCount(void);
#endif
