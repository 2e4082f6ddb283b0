// The station without its web page and spot reporting: every call does nothing.
#include "station/kvext.h"

std::vector<std::string> kvext_sections() { return {}; }
int kvext_check(const kvconf &, std::vector<std::string> *) { return 0; }
int kvext_start(const kvconf &, void (*)(const char *), std::string *) { return 0; }
void kvext_cycle(const kvext_status &, const kvext_block &, const std::vector<kvdb_spot> &) {}
void kvext_reload(const kvconf &) {}
void kvext_stop() {}
