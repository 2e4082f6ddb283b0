#include "input/wavread.h"
// Placeholder: replaced by the WAV reader.
int wav_read(const char *, wav_data *wav) { wav_free(wav); return -1; }
void wav_free(wav_data *wav) { *wav = wav_data{}; }
