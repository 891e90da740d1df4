// The line editor of the console: turns the characters typed on a VT100
// terminal into lines, with cursor movement, insert and overwrite, and a
// history of earlier lines kept in one 1024-byte buffer. A character typed
// at the end of the line is echoed as it is; every other key redraws the
// whole prompt line.
#pragma once

namespace fw {

// Text shown before ": " at the start of the prompt line; null shows
// nothing. Read at every redraw, so it may point into a buffer that its
// owner keeps up to date.
extern char* terminal_prefix;

// Receives each entered line (possibly empty). The text is a history entry
// inside the editor's buffer: the consumer must not modify it nor keep the
// pointer after it returns. Null means lines are not delivered.
extern void (*terminal_process)(char* line);

// Empties the buffer to one empty line and draws the prompt. The insert or
// overwrite mode is kept.
void terminal_setup();

// Processes one typed character. 0 only redraws the prompt line. A call made
// from inside the line consumer does nothing: the prompt line is redrawn,
// with the current prefix, as soon as the consumer returns.
void terminal_send(char c);

}  // namespace fw
