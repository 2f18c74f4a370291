// nymfiler's lines when its standard output is the systemd journal's
// stream. Then every line begins with the journal's priority prefix ("<3>"
// error, "<4>" warning, "<6>" info, "<7>" debug, as in sd-daemon.h), and a
// few lines are added: the version at start, one line per call saying what
// was written, and the reason before the process ends with status 1. When
// standard output is anything else the prefixes are empty and nothing is
// added, so the program's fixed texts stay exactly as they are.
#pragma once

#include <cstddef>

#include "nym.h"

inline constexpr int kPriorityError = 3;
inline constexpr int kPriorityWarning = 4;
inline constexpr int kPriorityInfo = 6;
inline constexpr int kPriorityDebug = 7;

// Whether standard output is the journal's stream: journal_stream is the
// value of JOURNAL_STREAM ("DEVICE:INODE", which systemd sets for a service
// whose output goes to the journal), and it must name the file that
// standard output is. A variable inherited by a process whose output has
// been sent elsewhere names another file. Null or malformed: no.
bool stdout_is_journal(const char *journal_stream);

// Switches the journal's form on or off (off at start).
void set_journal_output(bool on);
bool journal_output();

// "<N>" for the priority when the journal's form is on, else "".
const char *line_prefix(int priority);

// Writes one line of the journal's form at the priority: the prefix, the
// formatted text and a line break. Writes nothing when the form is off.
void journal_line(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Writes text (length bytes, or up to its first NUL byte when shorter) into
// out (size bytes, size > 0) in double quotes, every byte below 0x20, 0x7f,
// '"' and '\' written as \xNN: a peer's text cannot end the line or fake a
// quote. Cut, still terminated and closed by its quote, when out is full.
void quote_peer_text(char *out, std::size_t size, const char *text, std::size_t length);

// The priority of the block that follows the end of a connection, from the
// library's last error: a connection that the gateway closed without a
// word, or because it is stopping (key NYM_ERROR_CLOSED), after at least
// one call is the ordinary end of a session (debug); the same before any
// call at info; any other end (a timeout, a protocol error, a failure of
// the connection) a warning.
int connection_end_priority(const ErrorInfo &info, int calls);
