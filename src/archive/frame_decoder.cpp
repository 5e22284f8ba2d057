/*
 * Cuts a stream of raw bytes into zstd frames, decodes them on worker threads and hands their
 * content out in the order of the stream. read() drives it: submitFrames() fills jobs with frames
 * while take() grants them, and next() waits for the oldest job, whose output is then copied out
 * piece by piece. Spent jobs return to a free list and keep their buffers for later frames. The
 * reading thread alone cuts frames and keeps the lists; just the queue, the stop flag and each
 * job's completion pass between threads, under the decoder's lock. A second lock guards a budget
 * of jobs shared by the whole process.
 */
#include "archive/frame_decoder.h"

#include "archive/archive_support.h"
#include "archive/worker_count.h"

#include <zstd_errors.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <system_error>

namespace archive_internal {

namespace {

WorkerCount workerCount(kMaxFrameWorkers);


// Raw bytes asked of minizip at a time: fewer calls than its 64 KiB.
constexpr uint32_t kReadBytes = 16 * kChunkSize;
// A frame's compressed bytes never pass its content's bound by more than
// zstd's block headers; more read without a frame's end is damage. (The
// macro, not ZSTD_compressBound: that would link the whole compressor into
// the engine.)
constexpr size_t kMaxFrameInput = ZSTD_COMPRESSBOUND(static_cast<size_t>(kMaxFrameBytes));

// Clears the low four bits, so that sixteen magic numbers count as skippable: 0x184D2A5E, the seek
// table's, becomes 0x184D2A50 as well.
constexpr uint32_t kSkippableMask = 0xFFFFFFF0u;
constexpr uint32_t kSkippableMagic = 0x184D2A50u;
constexpr uint32_t kSeekTableMagic = 0x184D2A5Eu;
constexpr uint32_t kSeekFooterMagic = 0x8F92EAB1u;
// Four bytes of entry count, one of flags, four of magic.
constexpr size_t kSeekFooterBytes = 9;
constexpr uint8_t kSeekChecksumFlag = 0x80;

// Put together byte by byte, so neither the alignment of the address nor the machine's byte order
// matters.
uint32_t Little32(const uint8_t* bytes)
{
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8
        | static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// The frames held in the whole process, over all decoders.
struct Budget {
    std::mutex lock;
    std::condition_variable freed;
    // Counts jobs, not frames in flight: a decoder takes one unit for each job it makes and holds
    // it until it is destroyed, even while the job lies in its free list.
    unsigned left = kFrameBudget;
};

Budget& FrameBudget()
{
    static Budget budget;
    return budget;
}

} // namespace

unsigned FrameWorkers()
{
    return workerCount.Get();
}

void SetFrameWorkers(unsigned count)
{
    workerCount.Set(count);
}

void ResetFrameWorkers()
{
    workerCount.Reset();
}

UnzipFailure ZstdFailure(size_t error)
{
    return ZSTD_getErrorCode(error) == ZSTD_error_dictionary_wrong ? UnzipFailure::WrongDictionary
                                                                   : UnzipFailure::DamagedData;
}

// The bytes in `first` were already read from the stream and are copied in ahead of what the
// reader gives. The worker count is fixed here, so a later SetFrameWorkers() does not reach this
// decoder.
FrameDecoder::FrameDecoder(RawReader reader, void* context, const uint8_t* first, size_t firstSize,
                           const ZSTD_DDict* dictionary)
    : reader(reader), dictionary(dictionary), context(context), carry(first, first + firstSize), wanted(FrameWorkers())
{
}

FrameDecoder::~FrameDecoder()
{
    {
        // Set under the lock, or a worker that has just tested its condition could go to sleep
        // after the notification and never be joined. Jobs not yet begun are dropped; one being
        // decoded is finished first.
        std::lock_guard<std::mutex> guard(lock);
        stopping = true;
        queued.clear();
    }
    work.notify_all();
    for (std::thread& worker : workers)
        worker.join();
    ZSTD_freeDCtx(ownContext);
    if (jobs.empty())
        return;
    Budget& budget = FrameBudget();
    {
        std::lock_guard<std::mutex> guard(budget.lock);
        budget.left += static_cast<unsigned>(jobs.size());
    }
    budget.freed.notify_all();
}

// Gives a spent job or makes a new one; null means that the caller must go on with the jobs it
// has. With four workers there are at most five jobs: four to decode while the fifth is read out.
FrameDecoder::Job* FrameDecoder::take()
{
    if (!free.empty()) {
        Job* job = free.back();
        free.pop_back();
        return job;
    }
    if (jobs.size() >= (wanted == 0 ? 1 : wanted + 1))
        return nullptr;
    Budget& budget = FrameBudget();
    {
        std::unique_lock<std::mutex> guard(budget.lock);
        // Only the first job is worth waiting for, as nothing can be decoded without one. A
        // decoder that already holds a job goes on with fewer instead, so decoders do not block
        // each other by each waiting for one more.
        if (jobs.empty())
            budget.freed.wait(guard, [&budget] { return budget.left > 0; });
        else if (budget.left == 0)
            return nullptr;
        --budget.left;
    }
    try {
        jobs.push_back(std::make_unique<Job>());
    } catch (const std::bad_alloc&) {
        {
            // The destructor gives back one unit for each entry of `jobs`; this unit has no entry
            // and must be returned here.
            std::lock_guard<std::mutex> guard(budget.lock);
            ++budget.left;
        }
        budget.freed.notify_one();
        return nullptr;
    }
    return jobs.back().get();
}

UnzipFailure FrameDecoder::readMore()
{
    // Only what a frame already cut took goes: the bytes of a frame not
    // yet whole are moved once, not at every read.
    if (carryAt > 0) {
        carry.erase(carry.begin(), carry.begin() + static_cast<ptrdiff_t>(carryAt));
        carryAt = 0;
    }
    const size_t before = carry.size();
    try {
        carry.resize(before + kReadBytes);
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return UnzipFailure::System;
    }
    uint32_t got = 0;
    const UnzipFailure failure = reader(context, carry.data() + before, kReadBytes, got);
    // Cut back to what arrived, so that the unfilled tail is not taken for frame data. A read of
    // no bytes marks the end of the stream.
    carry.resize(before + got);
    rawEnded = got == 0;
    return failure;
}

// A skippable frame that does not end as a seekable table is some other
// frame of that number, and passed over like any skippable frame.
UnzipFailure FrameDecoder::checkTable(const uint8_t* frame, size_t size)
{
    // Eight bytes of skippable header and the footer are the least a table can have.
    if (size < 8 + kSeekFooterBytes || Little32(frame + size - 4) != kSeekFooterMagic)
        return UnzipFailure::None;
    const uint8_t* footer = frame + size - kSeekFooterBytes;
    const uint32_t count = Little32(footer);
    const size_t entryBytes = (footer[4] & kSeekChecksumFlag) != 0 ? 12 : 8;
    // The table must list exactly the frames cut before it and have no bytes over. Three frames
    // without checksums make 8 + 3 * 8 + 9 = 41 bytes, with checksums 8 + 3 * 12 + 9 = 53.
    if (count != frames.size() || size - 8 - kSeekFooterBytes != count * entryBytes)
        return UnzipFailure::DamagedData;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* entry = frame + 8 + i * entryBytes;
        const auto& [compressed, content] = frames[i];
        if (Little32(entry) != compressed
            || (content != ZSTD_CONTENTSIZE_UNKNOWN && Little32(entry + 4) != static_cast<uint32_t>(content)))
            return UnzipFailure::DamagedData;
    }
    return UnzipFailure::None;
}

// Fills the job with the next content frame, reading more until it is whole. `ended` is set when
// the stream stops cleanly between two frames; the job is then left unfilled.
UnzipFailure FrameDecoder::cutFrame(Job& job, bool& ended)
{
    ended = false;
    for (;;) {
        const size_t available = carry.size() - carryAt;
        if (available == 0 && rawEnded) {
            ended = true;
            return UnzipFailure::None;
        }
        if (available > 0) {
            const uint8_t* at = carry.data() + carryAt;
            // Finds the frame's end from its block headers, without decompressing. The pointer
            // `at` holds only until readMore(), which may move the buffer, so it is taken anew in
            // each round.
            const size_t size = ZSTD_findFrameCompressedSize(at, available);
            if (!ZSTD_isError(size)) {
                if ((Little32(at) & kSkippableMask) == kSkippableMagic) {
                    const UnzipFailure checked =
                        Little32(at) == kSeekTableMagic ? checkTable(at, size) : UnzipFailure::None;
                    carryAt += size;
                    if (checked != UnzipFailure::None)
                        return checked;
                    continue;
                }
                // A declared size is checked before any output buffer is made from it, which
                // bounds the memory a header can ask for.
                const unsigned long long content = ZSTD_getFrameContentSize(at, size);
                if (content == ZSTD_CONTENTSIZE_ERROR
                    || (content != ZSTD_CONTENTSIZE_UNKNOWN && content > kMaxFrameBytes))
                    return UnzipFailure::DamagedData;
                try {
                    // A copy, since a worker reads it while this thread goes on changing `carry`.
                    job.input.assign(at, at + size);
                } catch (const std::bad_alloc&) {
                    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
                    return UnzipFailure::System;
                }
                job.content = content;
                frames.emplace_back(size, content);
                carryAt += size;
                return UnzipFailure::None;
            }
            // Anything but a frame not yet whole is damage, and so is a
            // frame whose end never comes.
            if (ZSTD_getErrorCode(size) != ZSTD_error_srcSize_wrong || rawEnded || available > kMaxFrameInput)
                return UnzipFailure::DamagedData;
        }
        if (const UnzipFailure failure = readMore(); failure != UnzipFailure::None)
            return failure;
    }
}

void FrameDecoder::submitFrames()
{
    while (!framesEnded) {
        Job* job = take();
        if (job == nullptr)
            return;
        bool ended = false;
        const UnzipFailure failure = cutFrame(*job, ended);
        if (failure != UnzipFailure::None || ended) {
            free.push_back(job);
            framesEnded = true;
            // Kept back, with its error code, until the frames cut before it have been read out;
            // other calls may change the thread's last error by then.
            pending = failure;
            pendingError = GetLastError();
            return;
        }
        submit(job);
    }
}

void FrameDecoder::submit(Job* job)
{
    // A reused job still carries its last result. It is reset before it is queued, as from then on
    // a worker may write to it.
    job->done = false;
    job->onWorker = false;
    job->failure = UnzipFailure::None;
    submitted.push_back(job);
    // One more worker for each job until there are enough: never more
    // threads than jobs.
    if (workers.size() < wanted) {
        try {
            workers.emplace_back(&FrameDecoder::serve, this);
        } catch (const std::system_error&) {
            // Fewer workers, or none: then the job runs when it is waited for.
        }
    }
    // Without any thread the job stays in `submitted` alone, and next() decodes it on the reading
    // thread.
    if (workers.empty())
        return;
    job->onWorker = true;
    {
        std::lock_guard<std::mutex> guard(lock);
        queued.push_back(job);
    }
    work.notify_one();
}

FrameDecoder::Job* FrameDecoder::next()
{
    if (submitted.empty())
        return nullptr;
    Job* job = submitted.front();
    submitted.pop_front();
    if (!job->onWorker) {
        if (ownContext == nullptr)
            ownContext = ZSTD_createDCtx();
        decode(ownContext, *job);
        return job;
    }
    std::unique_lock<std::mutex> guard(lock);
    // Workers may finish out of order: a wake-up for a later job finds this one not done and waits
    // on.
    finished.wait(guard, [job] { return job->done; });
    return job;
}

void FrameDecoder::decode(ZSTD_DCtx* context, Job& job) const
{
    job.outputSize = 0;
    if (context == nullptr) {
        job.failure = UnzipFailure::System;
        job.error = ERROR_NOT_ENOUGH_MEMORY;
        return;
    }
    // A frame that does not say its size may fill at most what any frame may.
    const size_t capacity =
        static_cast<size_t>(job.content == ZSTD_CONTENTSIZE_UNKNOWN ? kMaxFrameBytes : job.content);
    // A buffer large enough is reused. Otherwise the old one is freed before the new one is
    // requested, so that both are not held at once, and the capacity is zero should the request
    // fail.
    if (job.outputCapacity < capacity || !job.output) {
        job.output.reset();
        job.outputCapacity = 0;
        // No exception may leave a worker's thread, as that would end the process. At least one
        // byte is requested, for a frame with empty content.
        job.output.reset(new (std::nothrow) uint8_t[std::max<size_t>(capacity, 1)]);
        if (!job.output) {
            job.failure = UnzipFailure::System;
            job.error = ERROR_NOT_ENOUGH_MEMORY;
            return;
        }
        job.outputCapacity = capacity;
    }
    // Given the frame's own capacity, not that of a larger reused buffer, so content beyond the
    // declared size is an error.
    const size_t decoded = ZSTD_decompress_usingDDict(context, job.output.get(), capacity, job.input.data(),
                                                      job.input.size(), dictionary);
    if (ZSTD_isError(decoded)) {
        job.failure = ZstdFailure(decoded);
        return;
    }
    if (job.content != ZSTD_CONTENTSIZE_UNKNOWN && decoded != job.content) {
        job.failure = UnzipFailure::DamagedData;
        return;
    }
    job.outputSize = decoded;
}

void FrameDecoder::serve()
{
    // One context per worker, as a context serves one decompression at a time; the dictionary is
    // only read and can be shared. A null context is reported by decode() as a failure of the job.
    ZSTD_DCtx* decoder = ZSTD_createDCtx();
    for (;;) {
        Job* job = nullptr;
        {
            std::unique_lock<std::mutex> guard(lock);
            work.wait(guard, [this] { return stopping || !queued.empty(); });
            if (stopping)
                break;
            job = queued.front();
            queued.pop_front();
        }
        // Decoded outside the lock, so that workers run side by side and the reading thread can
        // queue more.
        decode(decoder, *job);
        {
            std::lock_guard<std::mutex> guard(lock);
            job->done = true;
        }
        finished.notify_one();
    }
    ZSTD_freeDCtx(decoder);
}

// Fills the buffer across frame borders: with 30 bytes left in a frame and 50 asked for, the other
// 20 come from the next. A count below `size` without a failure means that the frames have run
// out.
UnzipFailure FrameDecoder::read(uint8_t* buffer, uint32_t size, uint32_t& count)
{
    count = 0;
    while (count < size) {
        if (current != nullptr) {
            const size_t piece = std::min<size_t>(size - count, current->outputSize - currentAt);
            std::memcpy(buffer + count, current->output.get() + currentAt, piece);
            count += static_cast<uint32_t>(piece);
            currentAt += piece;
            // Also true at once for a frame with empty content, which is passed over this way.
            if (currentAt == current->outputSize) {
                free.push_back(current);
                current = nullptr;
            }
            continue;
        }
        // Called again after each frame read out, so the job just freed is refilled before this
        // thread waits.
        submitFrames();
        Job* job = next();
        if (job == nullptr) {
            // Every frame before the failure is read out: now it counts.
            if (pending == UnzipFailure::System)
                SetLastError(pendingError);
            return count == 0 ? pending : UnzipFailure::None;
        }
        if (job->failure != UnzipFailure::None) {
            free.push_back(job);
            if (job->failure == UnzipFailure::System)
                SetLastError(job->error);
            return job->failure;
        }
        current = job;
        currentAt = 0;
    }
    return UnzipFailure::None;
}

} // namespace archive_internal
