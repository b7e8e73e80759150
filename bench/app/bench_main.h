#pragma once

#include "app/theme/theme.h"

#include <QApplication>

#include <benchmark/benchmark.h>

// Runs the benchmarks of a file inside a Qt application with the program's own look.
#define BRELTO_BENCHMARK_MAIN()                                                                    \
    int main(int argc, char** argv)                                                                \
    {                                                                                              \
        QApplication application(argc, argv);                                                      \
        apply_dark_theme(application);                                                             \
        benchmark::Initialize(&argc, argv);                                                        \
        benchmark::RunSpecifiedBenchmarks();                                                       \
        benchmark::Shutdown();                                                                     \
        return 0;                                                                                  \
    }
