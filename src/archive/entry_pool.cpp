/*
 * Runs archive entries through WriteEntry on worker threads while one caller adds jobs and awaits
 * them by index. Indices travel through `queue`, while the jobs stay in `jobs`, where at() finds
 * them by subtracting `base`. One SRW lock guards the job states, both deques and `stopIndex`;
 * `queued` wakes workers and `progressed` wakes the caller. The lock is released while an entry is
 * written, and OnChunk takes it briefly for each chunk. finish() has to come before removeFrom(),
 * which reads the states without the lock.
 */
#include "archive/entry_pool.h"

#include "archive/archive_support.h"
#include "archive/file_functions.h"

#include <unzip.h>

#include <algorithm>
#include <new>
#include <system_error>
#include <utility>

namespace archive_internal {

namespace {

constexpr uint32_t kChunksPerWake = kWriteBytes / kChunkSize;

// The six blocks are the archive handle's two windows, the output buffer and the three blocks of a
// large entry's writer thread.
constexpr uint64_t kWorkerBytes = 6 * kWriteBytes + kChunkSize + (256 << 10);

// SRW locks are not recursive, so a thread holding one of these must not call a method that locks
// again.
class Locked {
public:
    explicit Locked(SRWLOCK& lock) : lock(lock) { AcquireSRWLockExclusive(&lock); }
    ~Locked() { ReleaseSRWLockExclusive(&lock); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    SRWLOCK& lock;
};

} // namespace

// The smallest limit wins: 8 cores and 3 entries give at most 3 workers. If the memory query
// fails, only the address space limit is left out.
unsigned EntryPool::WorkerCount(uint64_t entries)
{
    SYSTEM_INFO system{};
    GetSystemInfo(&system);
    uint64_t workers = std::min<uint64_t>({system.dwNumberOfProcessors, kMaxWorkers, entries});
    MEMORYSTATUSEX memory{};
    memory.dwLength = sizeof memory;
    if (GlobalMemoryStatusEx(&memory))
        workers = std::min<uint64_t>(workers, memory.ullAvailVirtual / 8 / kWorkerBytes);
    return static_cast<unsigned>(workers);
}

EntryPool::EntryPool(const std::wstring& archivePath, const char* password, unsigned workers,
                     const ZSTD_DDict* dictionary)
    : password(password), dictionary(dictionary)
{
    LastErrorKept kept;
    // Room first: once a thread runs, nothing here may throw, or the pool
    // would be left with threads that no destructor joins.
    try {
        threads.reserve(workers);
        archives.reserve(workers);
    } catch (const std::bad_alloc&) {
        return;
    }
    zlib_filefunc_def functions = WideFileFunctions();
    for (unsigned i = 0; i < workers; ++i) {
        unzFile archive = unzOpen2(reinterpret_cast<const char*>(archivePath.c_str()), &functions);
        if (archive == nullptr)
            break;
        archives.push_back(archive);
        // A thread that cannot start leaves its handle without an owner, so it is closed here; the
        // workers already started stay, and size() tells how many there are.
        try {
            threads.emplace_back([this, archive] { work(archive); });
        } catch (...) {
            archives.pop_back();
            unzClose(archive);
            break;
        }
    }
}

EntryPool::~EntryPool()
{
    finish();
}

size_t EntryPool::add(EntryPlan plan)
{
    Locked locked(lock);
    jobs.push_back(Job{std::move(plan)});
    // With `base` 3 and two jobs held, the new one makes three and gets index 3 + 3 - 1 = 5.
    const size_t index = base + jobs.size() - 1;
    queue.push_back(index);
    WakeConditionVariable(&queued);
    return index;
}

// Does nothing unless the job is the oldest and Done. Raising `base` with the pop keeps the other
// indices valid.
void EntryPool::release(size_t job)
{
    Locked locked(lock);
    if (job == base && !jobs.empty() && jobs.front().state == State::Done) {
        jobs.pop_front();
        ++base;
    }
}

// `replace` makes the worker open with CREATE_ALWAYS, and a second failure to create then counts
// as Failed, so a job cannot come back as NotCreated twice.
void EntryPool::redo(size_t job)
{
    Locked locked(lock);
    Job& redone = at(job);
    redone.replace = true;
    redone.state = State::Queued;
    redone.outcome = {};
    queue.push_front(job);
    WakeConditionVariable(&queued);
}

void EntryPool::stopFrom(size_t job)
{
    Locked locked(lock);
    // The minimum lets the limit only move down; jobs before it still run.
    stopIndex = std::min(stopIndex, job);
}

bool EntryPool::stopping()
{
    Locked locked(lock);
    return stopIndex != kNone;
}

bool EntryPool::ended(const Job& job, size_t index) const
{
    return index >= stopIndex || (job.state != State::Queued && job.state != State::Running);
}

EntryPool::Progress EntryPool::await(size_t job, uint32_t seen)
{
    Locked locked(lock);
    Job& awaitedJob = at(job);
    while (awaitedJob.chunks == seen && !ended(awaitedJob, job)) {
        // Set under the lock that the sleep gives up atomically, so a worker cannot make progress
        // between the test and the sleep without seeing who waits. The loop also absorbs spurious
        // wake-ups.
        awaited = job;
        SleepConditionVariableSRW(&progressed, &lock, INFINITE, 0);
    }
    awaited = kNone;
    Progress progress{awaitedJob.chunks, awaitedJob.bytes, awaitedJob.state};
    // Only the returned copy says Stopped; a worker may still be inside this job until its next
    // chunk.
    if (job >= stopIndex && (progress.state == State::Queued || progress.state == State::Running))
        progress.state = State::Stopped;
    return progress;
}

bool EntryPool::OnChunk(void* context, uint32_t bytes)
{
    auto& sink = *static_cast<Sink*>(context);
    EntryPool& pool = *sink.pool;
    Locked locked(pool.lock);
    if (sink.job >= pool.stopIndex)
        return false;
    Job& job = pool.at(sink.job);
    ++job.chunks;
    job.bytes += bytes;
    // The caller reports whatever has come when it wakes: a wake-up per
    // megabyte spares the worker most of the calls.
    if (pool.awaited == sink.job && job.chunks % kChunksPerWake == 0)
        WakeConditionVariable(&pool.progressed);
    return true;
}

void EntryPool::work(void* archive)
{
    EntryBuffers buffers;
    buffers.inflate.dictionary = dictionary;
    AcquireSRWLockExclusive(&lock);
    for (;;) {
        while (queue.empty() && !closing)
            SleepConditionVariableSRW(&queued, &lock, INFINITE, 0);
        if (queue.empty())
            break;
        const size_t index = queue.front();
        queue.pop_front();
        // Skipped jobs keep the state Queued, which await() reports as Stopped. After finish()
        // sets the limit to 0, this empties the queue so the worker can leave.
        if (index >= stopIndex)
            continue;
        // The pointer outlives the unlock: pushes and pops at a deque's ends leave other elements
        // in place, and release() removes only Done jobs.
        Job* job = &at(index);
        job->state = State::Running;
        const bool replace = job->replace;
        ReleaseSRWLockExclusive(&lock);

        EntryOutcome outcome;
        // Nothing may leave a worker: an exception would end the process.
        try {
            if (unzGoToFilePos64(static_cast<unzFile>(archive), &job->plan.position) != UNZ_OK) {
                outcome.failure = UnzipFailure::EntryList;
                outcome.error = ERROR_FILE_CORRUPT;
                outcome.text = L"An entry of the central directory cannot be read.";
            } else {
                Sink sink{this, index};
                outcome = WriteEntry(static_cast<unzFile>(archive), buffers, job->plan, password,
                                     replace ? CREATE_ALWAYS : CREATE_NEW, OnChunk, &sink);
            }
        } catch (...) {
            const bool created = outcome.created;
            outcome = {};
            outcome.created = created;
            outcome.failure = UnzipFailure::System;
            outcome.error = ERROR_NOT_ENOUGH_MEMORY;
            try {
                outcome.text = L"The file of entry " + job->plan.entry + L" cannot be written.";
            } catch (...) {
                // Without room for the text the failure is still told by its code.
            }
        }

        AcquireSRWLockExclusive(&lock);
        // Success is tested first, so a file completed after the limit moved is still Done and
        // removeFrom() can find it.
        if (outcome.failure == UnzipFailure::None) {
            job->state = State::Done;
        } else if (index >= stopIndex) {
            job->state = State::Stopped;
        } else if (!outcome.created && !replace) {
            job->state = State::NotCreated;
        } else {
            job->state = State::Failed;
            // Nothing after a failed entry is wanted.
            stopIndex = std::min(stopIndex, index + 1);
        }
        job->outcome = std::move(outcome);
        // The second test wakes a caller whose awaited job lies past the limit and would otherwise
        // never report progress.
        if (awaited == index || (awaited != kNone && awaited >= stopIndex))
            WakeConditionVariable(&progressed);
    }
    ReleaseSRWLockExclusive(&lock);
}

// Workers are joined before their archive handles close, since they read through them. A second
// call, as from the destructor, finds both vectors empty.
void EntryPool::finish()
{
    LastErrorKept kept;
    {
        Locked locked(lock);
        closing = true;
        stopIndex = 0;
        WakeAllConditionVariable(&queued);
    }
    for (std::thread& thread : threads)
        if (thread.joinable())
            thread.join();
    threads.clear();
    for (void* archive : archives)
        unzClose(static_cast<unzFile>(archive));
    archives.clear();
}

void EntryPool::removeFrom(size_t from)
{
    LastErrorKept kept;
    // Released jobs are no longer held, so with `from` 2 and `base` 5 the walk starts at 5.
    for (size_t index = std::max(from, base); index < base + jobs.size(); ++index) {
        const Job& job = at(index);
        if (job.state != State::Done)
            continue;
        // DeleteFileW refuses a read-only file, so the attributes are cleared first.
        SetFileAttributesW(job.plan.target.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(job.plan.target.c_str());
    }
}

} // namespace archive_internal
