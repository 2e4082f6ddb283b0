#include "core/kvcdec.h"
// Placeholder: replaced by the OPERA decoder implementation.
const kvc_twin KVC_TWINS[153] = {};
double kvc_frame_metric(const float *) { return 0.0; }
int kvc_list_frames(const float *, int, kvc_frame *) { return 0; }
int kvc_check_frame(const kvc_frame *, char *, uint32_t *) { return -1; }
double kvc_twin_margin(const float *, const kvc_frame *, int, char *) { return 1e30; }
int kv_call_plausible(const char *) { return 0; }
