#pragma once

#include <windows.h>

#include <zlib.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// Deflate on several threads with output that does not depend on them.
//
// An entry's data is cut into blocks of kBlockBytes. Each block is deflated
// on its own stream with the same settings as a whole entry (level 6, raw,
// 15-bit window, memory level 8, default strategy), primed with the 32 KiB
// of data before it as preset dictionary, and ended with a sync flush, the
// last block with the end of the stream. Concatenated in order the blocks
// make one valid deflate stream, whatever thread made each, and an entry no
// bigger than one block is exactly what a single stream gives. The cut falls
// at fixed offsets of the data: never at a place chosen by timing or by the
// number of threads.
//
// Memory: at most 2 x workers jobs exist (1 with no worker), each holding up
// to kDictionaryBytes + kBlockBytes of input and about as much output, plus
// one deflate state of some 260 KiB per worker: with kMaxWorkers that is at
// most about 36 MiB.
namespace archive_internal {

inline constexpr uint32_t kBlockBytes = 1 << 20;
inline constexpr uint32_t kDictionaryBytes = 32768;
inline constexpr unsigned kMaxWorkers = 8;

// The number of workers a pool starts with: min(cores, kMaxWorkers) unless
// set; 0 runs every job on the thread that waits for it. For tests.
unsigned DeflateWorkers();
void SetDeflateWorkers(unsigned workers);
void ResetDeflateWorkers();
// Makes the nth job run from now on fail as if memory ran out (1: the
// next one; 0: none). For tests of the paths that a failed worker takes.
void FailDeflateJob(unsigned nth);

// One block to deflate. The caller fills `input` (the dictionary, then the
// data) and the flags; a worker fills the rest.
struct DeflateJob {
    std::vector<uint8_t> input;
    uint32_t dictionary = 0;  // bytes at the front of `input` that only prime the stream
    bool last = true;         // ends the stream; otherwise ends with a sync flush

    std::vector<uint8_t> output;
    uLong crc = 0;            // of the data, dictionary not counted
    int dataType = Z_UNKNOWN; // zlib's judgement of the block: Z_TEXT or Z_BINARY
    DWORD error = ERROR_SUCCESS;

    uint32_t dataBytes() const { return static_cast<uint32_t>(input.size()) - dictionary; }
};

// A deflate stream kept for a thread's life and reset for every block.
class BlockDeflater {
public:
    BlockDeflater() = default;
    ~BlockDeflater();
    BlockDeflater(const BlockDeflater&) = delete;
    BlockDeflater& operator=(const BlockDeflater&) = delete;

    // Fills the job's output, CRC-32 and data type, or its error.
    void run(DeflateJob& job);

private:
    z_stream stream{};
    bool ready = false;
};

// Jobs handed out, run on the workers, and handed back in the order they
// were submitted. Used by one thread; the workers never call back into it.
// No worker outlives the pool, and a pool that is destroyed with jobs still
// queued drops them and waits only for those already running.
class DeflatePool {
public:
    explicit DeflatePool(unsigned workers);
    ~DeflatePool();
    DeflatePool(const DeflatePool&) = delete;
    DeflatePool& operator=(const DeflatePool&) = delete;

    // A job to fill, with its buffers kept from an earlier use; null when
    // every job is submitted and not yet handed back (take the oldest first).
    DeflateJob* take();
    void submit(DeflateJob* job);
    // The oldest job submitted, once it has run; null when none is out.
    DeflateJob* next();
    // Gives a job that `next` handed back for reuse.
    void release(DeflateJob* job);
    // Takes back every job submitted and not handed back: those no worker
    // began are not run, those running are waited for.
    void drop();
    bool idle() const { return submitted.empty(); }

private:
    struct Slot {
        DeflateJob job;
        bool onWorker = false;  // else it runs on the calling thread in next()
        bool done = false;
    };

    Slot* slotOf(const DeflateJob* job) const;
    void serve();

    const unsigned wanted;
    std::vector<std::unique_ptr<Slot>> slots;
    std::vector<Slot*> free;
    std::deque<Slot*> submitted;  // oldest first; the calling thread's own list

    std::mutex lock;
    std::condition_variable work;      // a job queued, or stopping
    std::condition_variable finished;  // a job done
    std::deque<Slot*> queued;          // submitted and not yet begun by a worker
    bool stopping = false;
    std::vector<std::thread> workers;
    std::unique_ptr<BlockDeflater> ownDeflater;  // for jobs no worker took
};

} // namespace archive_internal
