#pragma once

#include "archive/zip_handlers.h"

#include <zstd.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// The zstd frames of one entry decoded on several threads and handed back
// in their order.
//
// The entry's bytes are read once, front to back, on the thread that reads
// the entry (minizip gives an entry's data only in order). Each frame's own
// header and block headers tell where it ends, so a frame is cut out as
// soon as its bytes are in, and goes to a worker, which decodes it in one
// call into a buffer of its content size. The seekable table at the end
// (a skippable frame) is not needed for that; it is checked against the
// frames read, and a table that disagrees with them is damage: the entry is
// not what tevpack wrote. Other skippable frames are passed over, as zstd's
// own decoder does.
//
// Threading: the reading thread owns the decoder; the workers touch only
// the jobs queued to them and never call back. Each wait:
//  - take() waits for the process's frame budget only when this decoder
//    holds no frame: the decoders holding frames hand them back as they
//    are read, and none of them waits for the budget while it holds one,
//    so one of them always moves on.
//  - next() waits for the oldest job's worker to finish it; a worker waits
//    for nothing but its queue.
//  - A worker waits for a job or for the end of the decoder.
//  - The destructor drops the jobs no worker began and waits for those
//    running; no worker outlives the decoder.
//
// Memory: a frame held (queued, being decoded or being read out) costs its
// compressed bytes and its content, at most kMaxFrameBytes each. The whole
// process holds at most kFrameBudget frames, whatever the number of entries
// extracted at once: with tevpack's frames of 64 MiB, at most 4 x 64 MiB of
// content plus the compressed bytes (some 3 MiB a frame for text, as much as
// the content for data that does not compress), and one decoder state of
// some 100 KiB per worker. A frame whose header claims more content is
// damage, never an allocation of that size.
namespace archive_internal {

// The largest frame decoded (tevpack's frame size) and the window it may
// use, 2^26: also the streaming decoder's limit.
inline constexpr uint64_t kMaxFrameBytes = uint64_t{1} << 26;
inline constexpr int kMaxWindowLog = 26;
inline constexpr unsigned kMaxFrameWorkers = 3;
inline constexpr unsigned kFrameBudget = kMaxFrameWorkers + 1;

// The number of workers a decoder starts: min(cores, kMaxFrameWorkers)
// unless set; 0 decodes every frame on the reading thread. For tests.
unsigned FrameWorkers();
void SetFrameWorkers(unsigned workers);
void ResetFrameWorkers();

// What zstd's error means for the entry: a dictionary it lacks or another
// one than the frame was made with, or damage.
UnzipFailure ZstdFailure(size_t error);

// Where a decoder reads the entry's raw bytes (decrypted): `got` 0 at the
// end of the entry's data.
using RawReader = UnzipFailure (*)(void* context, uint8_t* buffer, uint32_t size, uint32_t& got);

class FrameDecoder {
public:
    // `first`: bytes of the entry already read, from its start.
    // `dictionary`: the archive's, for frames that name one; may be null.
    FrameDecoder(RawReader reader, void* context, const uint8_t* first, size_t firstSize,
                 const ZSTD_DDict* dictionary);
    ~FrameDecoder();
    FrameDecoder(const FrameDecoder&) = delete;
    FrameDecoder& operator=(const FrameDecoder&) = delete;

    // Fills `buffer` with the next content unless the frames end; `count` 0
    // means the end, with the table checked. System failures leave their
    // error as the last error.
    UnzipFailure read(uint8_t* buffer, uint32_t size, uint32_t& count);

private:
    struct Job {
        std::vector<uint8_t> input;     // one whole frame
        uint64_t content = 0;           // its content size, or ZSTD_CONTENTSIZE_UNKNOWN
        std::unique_ptr<uint8_t[]> output;
        size_t outputCapacity = 0;      // kept for the next frame: the same size, mostly
        size_t outputSize = 0;
        UnzipFailure failure = UnzipFailure::None;
        DWORD error = ERROR_SUCCESS;
        bool onWorker = false;
        bool done = false;
    };

    Job* take();
    void submitFrames();
    UnzipFailure cutFrame(Job& job, bool& ended);
    UnzipFailure readMore();
    UnzipFailure checkTable(const uint8_t* frame, size_t size);
    void submit(Job* job);
    Job* next();
    void serve();
    void decode(ZSTD_DCtx* context, Job& job) const;

    RawReader reader;
    const ZSTD_DDict* dictionary;
    void* context;
    std::vector<uint8_t> carry;  // raw bytes read and not yet cut into frames
    size_t carryAt = 0;
    bool rawEnded = false;
    // Set when no frame follows; a failure met while cutting waits until
    // the frames before it are read out, so that the entry fails as a
    // reader of one frame after another would.
    bool framesEnded = false;
    UnzipFailure pending = UnzipFailure::None;
    DWORD pendingError = ERROR_SUCCESS;
    std::vector<std::pair<uint64_t, uint64_t>> frames;  // compressed and content size of each frame cut

    std::vector<std::unique_ptr<Job>> jobs;  // each holds a slot of the budget until the decoder ends
    std::vector<Job*> free;
    std::deque<Job*> submitted;              // oldest first; the reading thread's own list
    Job* current = nullptr;                  // being read out
    size_t currentAt = 0;

    const unsigned wanted;
    std::mutex lock;
    std::condition_variable work;      // a job queued, or stopping
    std::condition_variable finished;  // a job done
    std::deque<Job*> queued;           // submitted and not yet begun by a worker
    bool stopping = false;
    std::vector<std::thread> workers;
    ZSTD_DCtx* ownContext = nullptr;   // for jobs no worker took
};

} // namespace archive_internal
