// Quiet sound libraries. PortAudio's ALSA and JACK back ends report through
// those libraries' message handlers, which print to standard error by default
// (dozens of lines when no sound server runs). A library must not print, so
// while it calls PortAudio the handlers are silent ones that keep the last
// text; the host's own handlers are put back when the outermost call ends.
#include "lib/kvquiet.h"

#include <cstdarg>
#include <pthread.h>

#include <cstdio>

#if KAVEL_WITH_ALSA
#include <alsa/asoundlib.h>
#endif
#if KAVEL_WITH_JACK
#include <jack/jack.h>
#endif

namespace {

// Recursive: a guarded call may make other guarded calls.
pthread_mutex_t g_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
int g_depth;  // guards held, under g_lock
thread_local char t_last[160];

// Keeps "prefix text" as the last message, cut to the buffer and to its first line.
void keep(const char *prefix, const char *text) {
    size_t n = 0;
    for (const char *p = prefix; *p && n + 1 < sizeof t_last; p++) t_last[n++] = *p;
    for (const char *p = text ? text : ""; *p && *p != '\n' && n + 1 < sizeof t_last; p++)
        t_last[n++] = *p;
    t_last[n] = 0;
}

#if KAVEL_WITH_ALSA
snd_lib_error_handler_t g_alsa_prev;

void alsa_quiet(const char *, int, const char *, int, const char *fmt, ...) {
    char text[160];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    keep("ALSA: ", text);
}
#endif

#if KAVEL_WITH_JACK
void (*g_jack_error_prev)(const char *);
void (*g_jack_info_prev)(const char *);

void jack_quiet_error(const char *msg) { keep("JACK: ", msg); }
void jack_quiet_info(const char *) {}
#endif

}  // namespace

kvq_guard::kvq_guard() {
    pthread_mutex_lock(&g_lock);
    if (g_depth++ > 0) return;
    t_last[0] = 0;
#if KAVEL_WITH_ALSA
    g_alsa_prev = snd_lib_error;
    snd_lib_error_set_handler(alsa_quiet);
#endif
#if KAVEL_WITH_JACK
    g_jack_error_prev = jack_error_callback;
    g_jack_info_prev = jack_info_callback;
    jack_set_error_function(jack_quiet_error);
    jack_set_info_function(jack_quiet_info);
#endif
}

kvq_guard::~kvq_guard() {
    if (--g_depth == 0) {
#if KAVEL_WITH_ALSA
        snd_lib_error_set_handler(g_alsa_prev);
#endif
#if KAVEL_WITH_JACK
        jack_set_error_function(g_jack_error_prev);
        jack_set_info_function(g_jack_info_prev);
#endif
    }
    pthread_mutex_unlock(&g_lock);
}

const char *kvq_last_message() { return t_last; }
