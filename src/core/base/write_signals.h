#pragma once

// Has a write the system refuses fail with an error instead of a signal that ends the process:
// a file grown past the file size limit (SIGXFSZ) gives EFBIG, a pipe or socket whose reader has
// gone (SIGPIPE) gives EPIPE. Each then reaches the user as any failed write does, in the
// platform's words. For the whole process, and for the programs it starts: call it once at the
// start, before any thread exists.
void ignore_write_signals();
