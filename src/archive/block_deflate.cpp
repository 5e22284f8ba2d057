#include "archive/block_deflate.h"

#include "archive/archive_support.h"
#include "archive/worker_count.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <system_error>

namespace archive_internal {

namespace {

WorkerCount workerCount(kMaxWorkers);

std::atomic<unsigned> failingJob{0};

// Counts down by compare and exchange, so that among several workers exactly one job sees the 1.
// Set to 3, two jobs pass, the third fails, and later ones find 0, which stays 0 instead of
// wrapping round.
bool FailsNow()
{
    unsigned left = failingJob.load();
    while (left != 0 && !failingJob.compare_exchange_weak(left, left - 1)) {
    }
    return left == 1;
}

} // namespace

unsigned DeflateWorkers()
{
    return workerCount.Get();
}

void SetDeflateWorkers(unsigned count)
{
    workerCount.Set(count);
}

void ResetDeflateWorkers()
{
    workerCount.Reset();
}

BlockDeflater::~BlockDeflater()
{
    if (ready)
        deflateEnd(&stream);
}

void FailDeflateJob(unsigned nth)
{
    failingJob = nth;
}

void BlockDeflater::run(DeflateJob& job)
{
    job.error = ERROR_SUCCESS;
    job.dataType = Z_UNKNOWN;
    job.output.clear();
    if (FailsNow()) {
        job.error = ERROR_NOT_ENOUGH_MEMORY;
        return;
    }
    const uint8_t* data = job.input.data() + job.dictionary;
    const uint32_t size = job.dataBytes();
    job.crc = crc32(crc32(0, Z_NULL, 0), data, size);

    // deflateReset leaves the input fields alone, and an empty block sets none of its own:
    // leftovers of a failed block would be deflated into it.
    stream.next_in = Z_NULL;
    stream.avail_in = 0;
    if (ready) {
        if (deflateReset(&stream) != Z_OK) {
            job.error = ERROR_NOT_ENOUGH_MEMORY;
            return;
        }
    } else {
        // What minizip itself sets up for a deflated entry.
        if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            job.error = ERROR_NOT_ENOUGH_MEMORY;
            return;
        }
        ready = true;
    }
    // Has to follow the reset, which empties the window, and precede the first deflate call.
    if (job.dictionary != 0 && deflateSetDictionary(&stream, job.input.data(), job.dictionary) != Z_OK) {
        job.error = ERROR_NOT_ENOUGH_MEMORY;
        return;
    }

    try {
        // A first estimate only; pump makes the buffer larger when it runs full.
        job.output.resize(deflateBound(&stream, size) + 64);
        size_t produced = 0;
        auto pump = [&](int flush) {
            int answer = Z_OK;
            do {
                if (produced == job.output.size())
                    job.output.resize(job.output.size() + kChunkSize);
                // Computed anew in each round, since a resize may have moved the buffer.
                stream.next_out = job.output.data() + produced;
                stream.avail_out = static_cast<uInt>(job.output.size() - produced);
                answer = deflate(&stream, flush);
                // Z_BUF_ERROR is no failure here: it comes when the output was filled to the last
                // byte and the repeated call finds nothing left to do.
                if (answer == Z_STREAM_ERROR)
                    return false;
                produced = job.output.size() - stream.avail_out;
            } while (stream.avail_out == 0 || (flush == Z_FINISH && answer != Z_STREAM_END));
            return true;
        };
        // The chunks and calls of a single stream fed as it is read, so that
        // a block that is a whole entry comes out as that stream would.
        bool deflated = true;
        // A block of 150000 bytes goes in as 65536, 65536 and 18928.
        for (uint32_t at = 0; deflated && at < size; at += kChunkSize) {
            stream.next_in = const_cast<Bytef*>(data + at);
            stream.avail_in = std::min<uint32_t>(kChunkSize, size - at);
            deflated = pump(Z_NO_FLUSH);
        }
        // For an empty block this is the only call, and it still writes the flush or the end of
        // the stream.
        if (!deflated || !pump(job.last ? Z_FINISH : Z_SYNC_FLUSH)) {
            job.error = ERROR_INVALID_DATA;
            return;
        }
        job.output.resize(produced);
    } catch (const std::bad_alloc&) {
        job.error = ERROR_NOT_ENOUGH_MEMORY;
        return;
    }
    // Read before the next run, whose deflateReset sets it back to Z_UNKNOWN.
    job.dataType = stream.data_type;
}

DeflatePool::DeflatePool(unsigned workers) : wanted(std::min(workers, kMaxWorkers))
{
    // Two slots for each worker let one be filled or wait while the other is deflated: 4 workers
    // get 8. No thread starts before the first submit.
    const unsigned count = wanted == 0 ? 1 : 2 * wanted;
    for (unsigned i = 0; i < count; ++i) {
        slots.push_back(std::make_unique<Slot>());
        free.push_back(slots.back().get());
    }
}

DeflatePool::~DeflatePool()
{
    {
        std::lock_guard<std::mutex> guard(lock);
        // Set under the lock: a worker between its test and its sleep would otherwise miss the
        // wake-up, and join would wait forever.
        stopping = true;
        queued.clear();
    }
    work.notify_all();
    for (std::thread& worker : workers)
        worker.join();
}

DeflateJob* DeflatePool::take()
{
    if (free.empty())
        return nullptr;
    Slot* slot = free.back();
    free.pop_back();
    return &slot->job;
}

DeflatePool::Slot* DeflatePool::slotOf(const DeflateJob* job) const
{
    for (const auto& owned : slots)
        if (&owned->job == job)
            return owned.get();
    return nullptr;
}

void DeflatePool::submit(DeflateJob* job)
{
    Slot* slot = slotOf(job);
    // Needs no lock, because no worker knows the slot before it is in queued.
    slot->done = false;
    slot->onWorker = false;
    submitted.push_back(slot);
    // One more worker for each job until there are enough: never more
    // threads than jobs.
    if (workers.size() < wanted) {
        try {
            workers.emplace_back(&DeflatePool::serve, this);
        } catch (const std::system_error&) {
            // Fewer workers, or none: then the job runs when it is waited for.
        }
    }
    // onWorker stays false, which tells next to run the job itself.
    if (workers.empty())
        return;
    slot->onWorker = true;
    {
        std::lock_guard<std::mutex> guard(lock);
        queued.push_back(slot);
    }
    work.notify_one();
}

DeflateJob* DeflatePool::next()
{
    if (submitted.empty())
        return nullptr;
    Slot* slot = submitted.front();
    submitted.pop_front();
    if (!slot->onWorker) {
        if (!ownDeflater)
            ownDeflater = std::make_unique<BlockDeflater>();
        ownDeflater->run(slot->job);
        return &slot->job;
    }
    std::unique_lock<std::mutex> guard(lock);
    // Waits for this very slot even when later ones are done, which keeps the order. A wake-up for
    // another job just tests again.
    finished.wait(guard, [slot] { return slot->done; });
    return &slot->job;
}

void DeflatePool::release(DeflateJob* job)
{
    free.push_back(slotOf(job));
}

void DeflatePool::drop()
{
    {
        std::unique_lock<std::mutex> guard(lock);
        // Jobs nobody began count as done without output, so the wait below is only for those a
        // worker has already taken.
        for (Slot* slot : queued)
            slot->done = true;
        queued.clear();
        finished.wait(guard, [this] {
            return std::all_of(submitted.begin(), submitted.end(),
                               [](const Slot* slot) { return !slot->onWorker || slot->done; });
        });
    }
    free.insert(free.end(), submitted.begin(), submitted.end());
    submitted.clear();
}

void DeflatePool::serve()
{
    BlockDeflater deflater;
    for (;;) {
        Slot* slot = nullptr;
        {
            std::unique_lock<std::mutex> guard(lock);
            work.wait(guard, [this] { return stopping || !queued.empty(); });
            if (stopping)
                return;
            slot = queued.front();
            queued.pop_front();
        }
        // Runs without the lock, so that the workers deflate side by side.
        deflater.run(slot->job);
        {
            std::lock_guard<std::mutex> guard(lock);
            slot->done = true;
        }
        finished.notify_one();
    }
}

} // namespace archive_internal
