#pragma once

#include "app/theme/theme.h"

#include <QApplication>
#include <QByteArray>
#include <QTest>

#include <initializer_list>

// A part a test program plays when a test starts it again as a child (start_child_role).
struct ChildRole {
    const char* name;
    int (*run)();
};

// Runs a QtTest class with the program's own look applied, as the real program does; or, in a
// child started for one of the roles, that role instead.
template <typename TestClass>
int run_tests_or_child_role(int argc, char* argv[], std::initializer_list<ChildRole> roles = {})
{
    QApplication app(argc, argv);
    apply_dark_theme(app);
    const QByteArray wanted = qgetenv("BRELTO_TEST_CHILD");
    for (const ChildRole& role : roles) {
        if (wanted == role.name)
            return role.run();
    }
    TestClass test;
    return QTest::qExec(&test, argc, argv);
}

#define BRELTO_QTEST_MAIN(TestClass)                                                               \
    int main(int argc, char* argv[])                                                               \
    {                                                                                              \
        return run_tests_or_child_role<TestClass>(argc, argv);                                     \
    }
