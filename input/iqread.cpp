#include "input/iqread.h"
// Placeholder: replaced by the I/Q reader.
int iq_read(const char *, iq_data *iq) { iq_free(iq); return -1; }
void iq_free(iq_data *iq) { *iq = iq_data{}; }
double pcm_value(const unsigned char *, int) { return 0.0; }
