// How fast received bytes get through SerialBackend compared with a plain blocking read loop on the
// same kind of device, and what an open port with no traffic costs.
#include "core/transport/serial_backend.h"
#include "support/process_counts.h"
#include "support/processor_time.h"
#include "support/pty_pair.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>

namespace {

constexpr std::size_t pushed_per_iteration = 32 * 1024 * 1024;
constexpr std::chrono::seconds idle_wall{2};

// Plays the device: writes `total` bytes on the pty master, blocking while the port side is full.
void push_to_device(int master, std::size_t total)
{
    static const Bytes block(64 * 1024, 0x5a);
    while (total > 0) {
        const ssize_t n = ::write(master, block.data(), std::min(block.size(), total));
        if (n > 0)
            total -= static_cast<std::size_t>(n);
        else if (n < 0 && errno != EINTR)
            return;
    }
}

void BM_SerialBackendIngest(benchmark::State& state)
{
    PtyPair pty;
    std::atomic<std::uint64_t> received{0};
    std::uint64_t chunks = 0; // worker only; read once stop() has joined it
    SerialBackend backend([&](Direction direction, std::span<const std::uint8_t> raw_data) {
        if (direction != Direction::rx)
            return;
        ++chunks;
        received.fetch_add(raw_data.size());
        received.notify_one();
    });
    const StartResult started = backend.start(pty.slave_path(), "115200", "8", "None");
    if (!started.success) {
        state.SkipWithError(started.msg.c_str());
        return;
    }

    std::uint64_t target = 0;
    const double cpu_before = process_cpu_seconds();
    for (auto _ : state) {
        target += pushed_per_iteration;
        std::thread device(push_to_device, pty.master(), pushed_per_iteration);
        for (auto seen = received.load(); seen < target; seen = received.load())
            received.wait(seen);
        device.join();
    }
    const double cpu_seconds = process_cpu_seconds() - cpu_before;
    backend.stop();

    state.SetBytesProcessed(static_cast<std::int64_t>(target));
    state.counters["avg_chunk_KiB"] =
        static_cast<double>(target) / 1024.0 / static_cast<double>(chunks);
    state.counters["process_cpu_ns_per_byte"] = cpu_seconds * 1e9 / static_cast<double>(target);
}
BENCHMARK(BM_SerialBackendIngest)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The floor: one thread reading the port in blocking mode, nothing else.
void BM_PlainBlockingRead(benchmark::State& state)
{
    PtyPair pty;
    const UniqueFd port{::open(pty.slave_path().c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC)};
    if (!port) {
        state.SkipWithError("cannot open the pty");
        return;
    }
    Bytes buffer(64 * 1024);
    std::uint64_t total = 0;
    const double cpu_before = process_cpu_seconds();
    for (auto _ : state) {
        std::thread device(push_to_device, pty.master(), pushed_per_iteration);
        std::size_t got = 0;
        while (got < pushed_per_iteration) {
            const ssize_t n = ::read(port.get(), buffer.data(), buffer.size());
            if (n > 0)
                got += static_cast<std::size_t>(n);
            else if (n < 0 && errno != EINTR)
                break;
        }
        device.join();
        total += got;
    }
    const double cpu_seconds = process_cpu_seconds() - cpu_before;

    state.SetBytesProcessed(static_cast<std::int64_t>(total));
    state.counters["process_cpu_ns_per_byte"] = cpu_seconds * 1e9 / static_cast<double>(total);
}
BENCHMARK(BM_PlainBlockingRead)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// An open port with nothing arriving: its worker sleeps in poll(), so this should be about zero.
void BM_IdleOpenPortCpu(benchmark::State& state)
{
    PtyPair pty;
    SerialBackend backend([](Direction, std::span<const std::uint8_t>) {});
    const StartResult started = backend.start(pty.slave_path(), "115200", "8", "None");
    if (!started.success) {
        state.SkipWithError(started.msg.c_str());
        return;
    }
    double cpu_seconds = 0;
    for (auto _ : state) {
        const double before = process_cpu_seconds();
        std::this_thread::sleep_for(idle_wall);
        cpu_seconds += process_cpu_seconds() - before;
    }
    backend.stop();
    state.counters["process_cpu_ms_per_s"] = cpu_seconds * 1e3
        / (static_cast<double>(state.iterations()) * static_cast<double>(idle_wall.count()));
}
BENCHMARK(BM_IdleOpenPortCpu)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
