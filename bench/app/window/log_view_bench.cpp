// How fast the real window's log takes in hexadecimal traffic, and what it costs in memory.
#include "app/window/brelto_app.h"
#include "bench_main.h"
#include "bench_wait.h"
#include "support/resident_memory.h"
#include "support/temp_workdir.h"

#include <QApplication>

#include <benchmark/benchmark.h>

#include <thread>

namespace {

constexpr std::size_t chunk_bytes = 4096;

// A worker hands the window `total` bytes in 4096-byte rx chunks, as a transport would; the UI
// thread runs its event loop until the log has caught up.
void flood_log(BreltoApp& app, std::size_t total)
{
    const std::uint64_t target = app.rendered_traffic_bytes() + total;
    std::thread worker([&app, total] {
        Bytes chunk(chunk_bytes);
        for (std::size_t sent = 0; sent < total; sent += chunk_bytes) {
            for (std::size_t i = 0; i < chunk_bytes; ++i)
                chunk[i] = static_cast<std::uint8_t>(sent + i);
            app.on_data_received(Direction::rx, chunk);
        }
    });
    run_until([&] { return app.rendered_traffic_bytes() >= target; }, std::chrono::minutes(2),
        "the traffic to be shown");
    worker.join();
}

void BM_LogTakesHexTraffic(benchmark::State& state)
{
    const auto total = static_cast<std::size_t>(state.range(0)) << 20;
    TempWorkdir workdir;
    BreltoApp app;
    app.show();
    QCoreApplication::processEvents();
    const std::uint64_t memory_before = resident_bytes();
    for (auto _ : state)
        flood_log(app, total);
    const double held_mb = static_cast<double>(app.rendered_traffic_bytes()) / (1 << 20);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
    state.counters["resident_MB_per_traffic_MB"] =
        static_cast<double>(resident_bytes() - memory_before) / (1 << 20) / held_mb;
    state.counters["traffic_MB_held"] = held_mb;
}

} // namespace

BENCHMARK(BM_LogTakesHexTraffic)->Arg(16)->Iterations(1)->Unit(benchmark::kMillisecond);

BRELTO_BENCHMARK_MAIN()
