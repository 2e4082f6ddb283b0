// Stacking pass: known callsigns' repeated frames found together by the stacked
// deep search, one spot per frame at its own start.
#pragma once

#include "core/kvoperapass.h"
#include "core/kvspot.h"

// Stacks of the known frames; each frame not yet held becomes a spot (at most
// max in all). Returns the new count.
int kv_opera_stack(const kv_opera_ctx &c, kv_spot *out, int count, int max);
