#include "core/kvscan.h"
// Placeholder: replaced by the scan implementation.
int kv_scan_w(const double *, const double *, int, int, double, double, double, double, double, int, kv_scan_hit *, int *, int, double, int) { return -1; }
int kv_scan(const double *, const double *, int, int, double, double, double, double, double, int, kv_scan_hit *, int *, int) { return -1; }
