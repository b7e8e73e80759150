#pragma once

#include <QCoreApplication>

// Everything queued so far is on screen once the event loop has run dry.
inline void settle()
{
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
}
