// Loopback ingest through TcpBackend against a plain blocking receive loop on the same kind of
// connection, and the processor time an open but quiet connection costs.
#include "core/base/unique_fd.h"
#include "core/transport/tcp_backend.h"
#include "support/loopback.h"
#include "support/process_counts.h"
#include "support/processor_time.h"

#include <benchmark/benchmark.h>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr std::size_t bytes_per_iteration = 64u << 20;
constexpr std::size_t write_block_bytes = 64u << 10;
constexpr std::size_t receive_chunk_bytes = 4096; // what the backend reads at a time
constexpr auto idle_period = 2s;

[[noreturn]] void die(const char* what)
{
    std::perror(what);
    std::exit(1);
}

// Counts the bytes that arrived and lets the writer wait until a total is reached.
class ByteCounter {
public:
    void add(std::size_t bytes)
    {
        std::lock_guard lock(_mutex);
        _count += bytes;
        if (_count >= _target)
            _reached.notify_one();
    }
    void wait_for(std::size_t total)
    {
        std::unique_lock lock(_mutex);
        _target = total;
        _reached.wait(lock, [&] { return _count >= total; });
    }

private:
    std::mutex _mutex;
    std::condition_variable _reached;
    std::size_t _count = 0;
    std::size_t _target = 0;
};

// Both ends of one loopback connection, made without the backend.
std::pair<UniqueFd, UniqueFd> loopback_pair()
{
    const UniqueFd listener = loopback::listen_any(1);
    UniqueFd writer = loopback::connect_to(loopback::port_of(listener.get()));
    UniqueFd reader = loopback::accept_one(listener.get());
    return {std::move(reader), std::move(writer)};
}

void write_bytes(int fd, std::size_t total)
{
    static const Bytes block(write_block_bytes, 'x');
    while (total > 0) {
        const std::size_t size = std::min(total, block.size());
        loopback::send_all(fd, std::span(block).first(size));
        total -= size;
    }
}

// A server-role backend with one client connected; the client's socket is returned.
UniqueFd serve_one_client(TcpBackend& backend, ByteCounter& infos)
{
    if (!backend.start("127.0.0.1", "0", "Server").success)
        die("start the backend");
    UniqueFd client = loopback::connect_to(backend.bound_port());
    infos.wait_for(1); // the client-connected line
    return client;
}

// Each round writes bytes_per_iteration and waits until the receiving side has counted them all.
void ingest(benchmark::State& state, int writer_fd, ByteCounter& received)
{
    std::size_t total = 0;
    for (auto _ : state) {
        write_bytes(writer_fd, bytes_per_iteration);
        total += bytes_per_iteration;
        received.wait_for(total);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(total));
}

void BM_IngestThroughTcpBackend(benchmark::State& state)
{
    ByteCounter received;
    ByteCounter infos;
    TcpBackend backend([&](Direction direction, std::span<const std::uint8_t> raw_data) {
        if (direction == Direction::rx)
            received.add(raw_data.size());
        else
            infos.add(1);
    });
    const UniqueFd client = serve_one_client(backend, infos);
    ingest(state, client.get(), received);
    backend.stop();
}
BENCHMARK(BM_IngestThroughTcpBackend)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IngestPlainRecvLoop(benchmark::State& state)
{
    auto [reader, writer] = loopback_pair();
    ByteCounter received;
    std::thread receiver([&, fd = reader.get()] {
        std::vector<std::uint8_t> buffer(receive_chunk_bytes);
        for (;;) {
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            received.add(static_cast<std::size_t>(n));
        }
    });
    ingest(state, writer.get(), received);
    writer.reset(); // the receiver sees the end of the stream
    receiver.join();
}
BENCHMARK(BM_IngestPlainRecvLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

// What a connection costs while nothing moves: the worker should sleep in poll(), not spin.
void BM_IdleConnectionProcessorTime(benchmark::State& state)
{
    ByteCounter infos;
    TcpBackend backend([&](Direction direction, std::span<const std::uint8_t>) {
        if (direction == Direction::info)
            infos.add(1);
    });
    const UniqueFd client = serve_one_client(backend, infos);
    double processor_seconds = 0;
    for (auto _ : state) {
        const double before = process_cpu_seconds();
        std::this_thread::sleep_for(idle_period);
        processor_seconds += process_cpu_seconds() - before;
    }
    const double periods = static_cast<double>(state.iterations());
    state.counters["processor_ms_per_2s"] = processor_seconds * 1e3 / periods;
    state.counters["processor_percent"] =
        processor_seconds * 100.0 / (periods * std::chrono::duration<double>(idle_period).count());
    backend.stop();
}
BENCHMARK(BM_IdleConnectionProcessorTime)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
