#pragma once

#include "archive/entry_writer.h"

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <thread>
#include <vector>

namespace archive_internal {

// Whole entries extracted on worker threads, each thread with a handle of
// its own on the archive (so with buffered windows of its own), while the
// calling thread walks the central directory and reports progress in the
// archive's order. The pool only moves data; what order and outcome the
// caller sees is decided by the caller, which reads each job in turn.
//
// A job moves
//   queued --a worker--> running --> done | failed | stopped
//                                \-> not created (a file of that name was
//                                    there: the caller redoes it in order)
//   not created --redo--> queued (replacing) ...
// and jobs at or after the index given to stopFrom never start, or stop at
// their next chunk. No thread outlives the pool.
//
// Memory: each worker holds its archive handle's two windows of 1 MiB, an
// output buffer of 1 MiB and the inflate state with its 64 KiB of input,
// and while it writes an entry of 4 MiB or more, three blocks of 1 MiB for
// that entry's writer thread: at most about 6.2 MiB. WorkerCount bounds the
// workers by the cores, by kMaxWorkers and by an eighth of the free address
// space, so the pool holds at most about 25 MiB, with at most 8 threads.
// A zstd entry of several frames takes frames of the process's budget and
// workers of its own besides (frame_decoder.h).
// More workers gain nothing under Wine, whose server serialises the calls
// that make and close files.
class EntryPool {
public:
    enum class State { Queued, Running, Done, Failed, Stopped, NotCreated };

    struct Progress {
        uint32_t chunks = 0;  // read so far; every one but the last holds 65536 bytes
        uint64_t bytes = 0;
        State state = State::Queued;
    };

    static constexpr unsigned kMaxWorkers = 4;
    // How many workers an archive of `entries` entries is worth; below 2
    // the caller is better off alone.
    static unsigned WorkerCount(uint64_t entries);

    // Starts up to `workers` threads, fewer when handles or threads cannot
    // be had (see size()).
    // `dictionary`: the archive's zstd dictionary, or null; it outlives the pool.
    EntryPool(const std::wstring& archivePath, const char* password, unsigned workers,
              const ZSTD_DDict* dictionary = nullptr);
    ~EntryPool();
    EntryPool(const EntryPool&) = delete;
    EntryPool& operator=(const EntryPool&) = delete;

    unsigned size() const { return static_cast<unsigned>(threads.size()); }

    // Queues a job; its index is the number of jobs added before it.
    size_t add(EntryPlan plan);
    // Waits until the job has read more than `seen` chunks or has ended.
    Progress await(size_t job, uint32_t seen);
    const EntryPlan& plan(size_t job) const { return at(job).plan; }
    // Valid once the job has ended.
    const EntryOutcome& outcome(size_t job) const { return at(job).outcome; }
    // Forgets the oldest job once it is done and reported, so that an
    // archive of many entries holds only the jobs under way.
    void release(size_t job);
    // Queues a not-created job again, first in line, replacing what is there.
    void redo(size_t job);
    void stopFrom(size_t job);
    // Whether a job failed or stopFrom was called.
    bool stopping();
    // Joins the workers; then removes the files of the jobs from `from` on
    // that were written whole.
    void finish();
    void removeFrom(size_t from);

private:
    struct Job {
        EntryPlan plan;
        bool replace = false;
        State state = State::Queued;
        uint32_t chunks = 0;
        uint64_t bytes = 0;
        EntryOutcome outcome{};
    };
    struct Sink {
        EntryPool* pool;
        size_t job;
    };
    static constexpr size_t kNone = static_cast<size_t>(-1);

    void work(void* archive);
    static bool OnChunk(void* context, uint32_t bytes);
    bool ended(const Job& job, size_t index) const;
    Job& at(size_t index) { return jobs[index - base]; }
    const Job& at(size_t index) const { return jobs[index - base]; }

    const char* password;
    const ZSTD_DDict* dictionary;
    SRWLOCK lock = SRWLOCK_INIT;
    CONDITION_VARIABLE queued = CONDITION_VARIABLE_INIT;
    CONDITION_VARIABLE progressed = CONDITION_VARIABLE_INIT;
    // Jobs from index `base` on; added at the back and released at the
    // front only, so references to the others stay valid.
    std::deque<Job> jobs;
    size_t base = 0;
    std::deque<size_t> queue;
    size_t stopIndex = kNone;
    size_t awaited = kNone;
    bool closing = false;
    std::vector<void*> archives;
    std::vector<std::thread> threads;
};

} // namespace archive_internal
