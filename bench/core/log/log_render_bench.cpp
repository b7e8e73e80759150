// Rendering traffic into the log's store, without a window: the cost per byte of each display,
// for chunks as a socket delivers them (4 KiB) and as a slow serial device does (a line or less).
// Text display makes a line record and a time for every line; hexadecimal display one per chunk.
// Random bytes, as a binary protocol or a wrong baud rate gives, go through both displays too.
#include "core/log/log_render.h"

#include "core/log/log_store.h"

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

namespace {

constexpr std::size_t bytes_per_iteration = std::size_t{32} << 20;

// Printable lines of `line_bytes`, CR LF included when `crlf`, cut into chunks of `chunk_bytes`
// wherever the cut falls.
std::vector<std::string> traffic(std::size_t line_bytes, std::size_t chunk_bytes, bool crlf)
{
    std::string pattern;
    while (pattern.size() < 64 * line_bytes) {
        std::string line;
        while (line.size() + (crlf ? 2 : 1) < line_bytes)
            line += static_cast<char>('!' + (pattern.size() + line.size()) % 90);
        pattern += line + (crlf ? "\r\n" : "\n");
    }
    std::vector<std::string> chunks;
    for (std::size_t at = 0; at < pattern.size(); at += chunk_bytes)
        chunks.push_back(pattern.substr(at, chunk_bytes));
    return chunks;
}

// A MiB of random bytes, cut into chunks of `chunk_bytes`.
std::vector<std::string> random_traffic(std::size_t chunk_bytes)
{
    std::mt19937 random(21);
    std::string pattern(std::size_t{1} << 20, '\0');
    for (char& c : pattern)
        c = static_cast<char>(random() >> 24);
    std::vector<std::string> chunks;
    for (std::size_t at = 0; at < pattern.size(); at += chunk_bytes)
        chunks.push_back(pattern.substr(at, chunk_bytes));
    return chunks;
}

// Args: display (0 hexadecimal, 1 text), line length, chunk size, CR LF (0, 1), random bytes
// instead of lines (0, 1; the line length and CR LF then do not count).
void BM_RenderIntoStore(benchmark::State& state)
{
    const auto format = state.range(0) ? DisplayFormat::text : DisplayFormat::hex;
    const auto chunk_bytes = static_cast<std::size_t>(state.range(2));
    const auto chunks = state.range(4) != 0
        ? random_traffic(chunk_bytes)
        : traffic(static_cast<std::size_t>(state.range(1)), chunk_bytes, state.range(3) != 0);
    const char* const prefix = "10:00:00.100 ";
    std::size_t lines = 0;
    std::size_t held = 0;
    for (auto _ : state) {
        state.PauseTiming();
        {
            LogStore store;
            LogLineState line_state;
            state.ResumeTiming();
            for (std::size_t done = 0; done < bytes_per_iteration;) {
                for (const std::string& chunk : chunks) {
                    line_state.render_event(Direction::rx, as_bytes(chunk), prefix, format, store);
                    done += chunk.size();
                }
            }
            state.PauseTiming();
            lines = store.line_count();
            held = store.bytes_held();
        }
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes_per_iteration));
    state.counters["ns_per_line"] = benchmark::Counter(static_cast<double>(lines),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["held_B_per_B"] =
        static_cast<double>(held) / static_cast<double>(bytes_per_iteration);
}

} // namespace

BENCHMARK(BM_RenderIntoStore)
    ->ArgNames({"text", "line", "chunk", "crlf", "random"})
    ->Args({0, 64, 4096, 0, 0})
    ->Args({1, 64, 4096, 0, 0})
    ->Args({1, 64, 4096, 1, 0})
    ->Args({1, 24, 4096, 0, 0})
    ->Args({0, 62, 62, 1, 0})
    ->Args({1, 62, 62, 1, 0})
    ->Args({1, 62, 8, 1, 0})
    ->Args({0, 0, 4096, 0, 1})
    ->Args({1, 0, 4096, 0, 1})
    ->Args({0, 0, 62, 0, 1})
    ->Args({1, 0, 62, 0, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
