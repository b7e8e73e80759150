#pragma once

// Makes screen readers and test tools read the log through Qt's text interface: the text by
// positions, lines, the colour of each run, the caret and the selection. Call before the first
// LogView is shown; calling it again does nothing.
void install_log_view_accessibility();
