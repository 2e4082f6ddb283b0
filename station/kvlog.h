// The station's log: one line per event on standard error, written whole in
// one call. Under systemd (JOURNAL_STREAM set) the journal adds the time;
// elsewhere each line begins with the UTC time.
#pragma once

// printf-style; the line ends with a newline added here.
void kvlog(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// The same for a finished text (as the modules of kvext.h get it).
void kvlog_line(const char *line);
// Lines are not written while set (tests of the modules).
void kvlog_quiet(bool quiet);
