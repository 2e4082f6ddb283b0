// Quiet sound libraries: while the library calls PortAudio, ALSA's and JACK's
// message handlers are replaced by ones that print nothing and keep the last
// text, and one process-wide lock serialises those calls.
#pragma once

// Holds the audio lock (recursive: guarded calls may nest) and, from the
// outermost guard to its end, the silent message handlers.
struct kvq_guard {
    kvq_guard();
    ~kvq_guard();
    kvq_guard(const kvq_guard &) = delete;
    kvq_guard &operator=(const kvq_guard &) = delete;
};

// The last message ALSA or JACK gave on this thread while a guard was held
// ("" when none), for instance "jack server is not running or cannot be started".
const char *kvq_last_message();
