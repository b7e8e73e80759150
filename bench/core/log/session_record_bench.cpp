// The session's record: what taking an event costs the thread that raised it (it runs under the
// event queue's lock, so it must stay a copy), for chunks of 1, 64 and 4096 bytes, with the
// record's own thread moving them to its scratch file meanwhile; the longest single take shows
// that a slow moment of the disk never reaches the raising thread. Then the rate at which a save
// writes the record back in each form.
#include "core/log/session_record.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t bytes_per_iteration = std::size_t{64} << 20;

// Args: chunk size.
void BM_TakeEvent(benchmark::State& state)
{
    const auto chunk_bytes = static_cast<std::size_t>(state.range(0));
    const std::vector<std::uint8_t> chunk(chunk_bytes, 0x41);
    Clock::duration longest{};
    std::size_t events = 0;
    std::size_t slow = 0; // takes over 100 us: a lock held long, or the thread descheduled
    for (auto _ : state) {
        SessionRecord record;
        for (std::size_t at = 0; at < bytes_per_iteration; at += chunk_bytes) {
            const auto start = Clock::now();
            record.event(Direction::rx, chunk, SessionRecord::Clock::now(), DisplayFormat::hex);
            const Clock::duration took = Clock::now() - start;
            longest = std::max(longest, took);
            slow += took > std::chrono::microseconds(100) ? 1 : 0;
            ++events;
        }
        state.PauseTiming(); // the record's thread finishes and the file goes
        record.clear();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes_per_iteration));
    state.counters["events"] = static_cast<double>(events);
    state.counters["takes_over_100us"] = static_cast<double>(slow);
    state.counters["longest_take_us"] = std::chrono::duration<double, std::micro>(longest).count();
}
BENCHMARK(BM_TakeEvent)->Arg(1)->Arg(64)->Arg(4096)->Unit(benchmark::kMillisecond);

// Args: form (0 dated, 1 received), chunk size.
void BM_WriteRecord(benchmark::State& state)
{
    const auto form = state.range(0) ? SessionRecord::Form::received : SessionRecord::Form::dated;
    const auto chunk_bytes = static_cast<std::size_t>(state.range(1));
    std::vector<std::uint8_t> chunk(chunk_bytes);
    for (std::size_t i = 0; i < chunk.size(); ++i)
        chunk[i] = static_cast<std::uint8_t>(i % 64 == 63 ? '\n' : '!' + i % 90);
    SessionRecord record;
    const auto start = SessionRecord::Clock::now();
    for (std::size_t at = 0; at < bytes_per_iteration; at += chunk_bytes)
        record.event(
            Direction::rx, chunk, start + std::chrono::microseconds(at), DisplayFormat::text);
    std::size_t written = 0;
    for (auto _ : state) {
        const auto outcome = record.write(
            record.snapshot(), form,
            [&](std::string_view piece) {
                written += piece.size();
                return Result<void>();
            },
            [](std::uint64_t) { return true; });
        if (!outcome)
            state.SkipWithError(outcome.error().c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes_per_iteration));
    state.counters["written_MiB"] =
        static_cast<double>(written) / static_cast<double>(state.iterations()) / (1 << 20);
}
BENCHMARK(BM_WriteRecord)
    ->Args({0, 64})
    ->Args({0, 4096})
    ->Args({1, 4096})
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
