/* A library that the program tests load on first use from their own folder. The decoy build,
   placed in another folder, answers another value. */
#ifndef KESTRIN_PROBE_VALUE
#define KESTRIN_PROBE_VALUE 1
#endif

int kestrin_probe_value(void) { return KESTRIN_PROBE_VALUE; }
