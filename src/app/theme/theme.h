#pragma once

class QApplication;

// The program's look: a dark appearance with a blue accent. Set it before any window exists.
void apply_dark_theme(QApplication& app);
