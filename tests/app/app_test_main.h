#pragma once

#include "app/theme.h"

#include <QApplication>
#include <QTest>

// Runs a QtTest class with the program's own look applied, as the real program does.
#define BRELTO_QTEST_MAIN(TestClass)                                                               \
    int main(int argc, char* argv[])                                                               \
    {                                                                                              \
        QApplication app(argc, argv);                                                              \
        apply_dark_theme(app);                                                                     \
        TestClass test;                                                                            \
        return QTest::qExec(&test, argc, argv);                                                    \
    }
