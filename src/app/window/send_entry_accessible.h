#pragma once

// Makes screen readers read the send entry as an editable text: its text by positions, the caret
// and the selection. Call before the first SendEntry is shown; calling it again does nothing.
void install_send_entry_accessibility();
