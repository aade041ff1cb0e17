/*
 * Moves bytes between the codec and a caller's function or memory through a fixed buffer. The
 * reader hands out a window from origin to end and refills it from the source when next reaches
 * end. The writer drains its buffer through deliver(), which picks the caller's window and queue,
 * the sink or the memory. Bytes that a carry could still change stay behind as one held byte and a
 * run of 0xFF, and these always precede the buffer in the stream.
 */
#include "coding/byte_stream.h"

#include <cstring>

namespace vemo::coding {

void ByteReader::openSource(ReadFunction read, void* opaque, ProgressFunction report,
                            void* reportOpaque) {
    source = read;
    sourceOpaque = opaque;
    progress = report;
    progressOpaque = reportOpaque;
    // The empty window makes the first get() go to refill().
    origin = next = end = buffer;
    consumedBefore = fetched = reported = 0;
    pastEnd = ended = failed = false;
}

void ByteReader::openMemory(const void* data, std::size_t size) {
    openSource(nullptr, nullptr);
    // The caller's region itself becomes the window and is not copied, so it must outlive the
    // reading.
    origin = next = static_cast<const std::uint8_t*>(data);
    end = next + size;
}

// The capacity must not be 0, because a count of 0 is taken as the end of the source; both callers
// ask for at least one byte.
std::size_t ByteReader::fetch(std::uint8_t* destination, std::size_t capacity) {
    if (ended || failed) {
        return 0;
    }
    const std::ptrdiff_t got = source(sourceOpaque, destination, capacity);
    if (got < 0 || static_cast<std::size_t>(got) > capacity) {
        failed = true;
        return 0;
    }
    fetched += static_cast<std::uint64_t>(got);
    ended = got == 0;
    // Comparing with `reported` avoids a second report of the same total at the end, and any
    // report at all for an empty source.
    if (progress != nullptr && fetched != reported &&
        (ended || fetched - reported >= kProgressStep)) {
        reported = fetched;
        progress(progressOpaque, fetched);
    }
    return static_cast<std::size_t>(got);
}

bool ByteReader::fill() {
    if (source == nullptr) {
        return false;
    }
    // Bytes of the old window are counted before next moves back to the start. At the end of the
    // source next equals origin, so repeated calls add 0.
    consumedBefore += static_cast<std::uint64_t>(next - origin);
    const std::size_t got = fetch(buffer, sizeof buffer);
    next = buffer;
    end = buffer + got;
    return got != 0;
}

int ByteReader::refill() {
    if (fill()) {
        return *next++;
    }
    pastEnd = true;
    return -1;
}

bool ByteReader::atEnd() { return next == end && !fill(); }

std::size_t ByteReader::readBlock(std::uint8_t* destination, std::size_t size) {
    std::size_t done = 0;
    const std::size_t buffered = static_cast<std::size_t>(end - next);
    if (buffered != 0) {
        done = buffered < size ? buffered : size;
        std::memcpy(destination, next, done);
        next += done;
    }
    if (done == size || source == nullptr) {
        return done;
    }
    // Large reads bypass the buffer: count what the buffer handed out, then
    // read straight into the destination.
    consumedBefore += static_cast<std::uint64_t>(next - origin);
    // An empty window makes next - origin 0, so consumed() does not count the buffered part twice.
    // With 100 bytes buffered and 1000 wanted, 100 are copied and the loop fetches the other 900.
    origin = next = end = buffer;
    while (done < size) {
        const std::size_t got = fetch(destination + done, size - done);
        if (got == 0) {
            break;
        }
        done += got;
        consumedBefore += got;
    }
    return done;
}

std::uint64_t ByteReader::consumed() const {
    return consumedBefore + static_cast<std::uint64_t>(next - origin);
}

void ByteWriter::openSink(WriteFunction write, void* opaque) {
    sink = write;
    sinkOpaque = opaque;
    memory = nullptr;
    capacity = 0;
    bytes[0] = 0xFF;
    next = buffer();
    limit = buffer() + kStreamBufferSize;
    delivered = heldRun = 0;
    holding = failed = overflow = queueing = false;
}

void ByteWriter::openQueue() {
    // openSink() resets every mode, so it must run before queueing is set, as it must before
    // openMemory() sets its region.
    openSink(nullptr, nullptr);
    queueing = true;
    window = windowEnd = nullptr;
    queuedLead = false;
    queuedRun = 0;
    queuedBegin = queuedEnd = 0;
}

void ByteWriter::toWindow(const std::uint8_t* source, std::size_t size) {
    std::size_t now = 0;
    // New bytes may enter the window directly only if nothing older waits.
    if (queueEmpty()) {
        const auto room = static_cast<std::size_t>(windowEnd - window);
        now = size < room ? size : room;
        if (now != 0) {
            std::memcpy(window, source, now);
            window += now;
        }
    }
    if (now == size) {
        return;
    }
    // A lone byte gets its own slot because a held byte is delivered just before its run, which
    // must queue behind it.
    if (size - now == 1 && queueEmpty()) {
        queuedLead = true;
        leadByte = source[now];
        return;
    }
    // Only a drain of the buffer queues many bytes, at most its whole size.
    std::memcpy(queued + queuedEnd, source + now, size - now);
    queuedEnd += size - now;
}

void ByteWriter::deliverRun(std::uint8_t value, std::uint64_t count) {
    if (queueing) {
        // The whole run counts as delivered here, even the part that waits in the queue.
        delivered += count;
        if (queueEmpty()) {
            const auto room = static_cast<std::uint64_t>(windowEnd - window);
            const std::uint64_t now = count < room ? count : room;
            std::memset(window, value, static_cast<std::size_t>(now));
            window += now;
            count -= now;
        }
        // This overwrites the queued run, so no earlier run or block may be waiting, only a lead
        // byte.
        runByte = value;
        queuedRun = count;
        return;
    }
    std::uint8_t run[256];
    std::memset(run, value, sizeof run);
    while (count != 0) {
        const std::size_t size = count < sizeof run ? static_cast<std::size_t>(count) : sizeof run;
        deliver(run, size);
        count -= size;
    }
}

// Each stage starts only when the one before is empty, which keeps stream order. With a lead byte,
// a run of 5 and room for 4, it writes the lead and 3 of the run, leaves 2 and returns false.
bool ByteWriter::takeQueued() {
    if (queuedLead && window != windowEnd) {
        *window++ = leadByte;
        queuedLead = false;
    }
    if (!queuedLead && queuedRun != 0) {
        const auto room = static_cast<std::uint64_t>(windowEnd - window);
        const std::uint64_t now = queuedRun < room ? queuedRun : room;
        std::memset(window, runByte, static_cast<std::size_t>(now));
        window += now;
        queuedRun -= now;
    }
    if (!queuedLead && queuedRun == 0 && queuedBegin != queuedEnd) {
        const auto room = static_cast<std::size_t>(windowEnd - window);
        const std::size_t waiting = queuedEnd - queuedBegin;
        const std::size_t now = waiting < room ? waiting : room;
        std::memcpy(window, queued + queuedBegin, now);
        window += now;
        queuedBegin += now;
        if (queuedBegin == queuedEnd) {
            queuedBegin = queuedEnd = 0;
        }
    }
    return queueEmpty();
}

void ByteWriter::openMemory(void* data, std::size_t size) {
    openSink(nullptr, nullptr);
    memory = static_cast<std::uint8_t*>(data);
    capacity = size;
}

void ByteWriter::deliver(const std::uint8_t* source, std::size_t size) {
    if (size == 0) {
        return;
    }
    if (queueing) {
        toWindow(source, size);
    } else if (sink != nullptr) {
        if (!failed && sink(sinkOpaque, source, size) != 0) {
            failed = true;
        }
    } else if (!overflow && size <= capacity - delivered) {
        std::memcpy(memory + delivered, source, size);
    } else {
        overflow = true;
    }
    delivered += size;
}

void ByteWriter::deliverHeld() {
    if (!holding) {
        return;
    }
    deliver(&heldByte, 1);
    deliverRun(0xFF, heldRun);
    heldRun = 0;
    holding = false;
}

std::uint8_t* ByteWriter::makeRoom(std::uint8_t* at) {
    next = at;
    std::uint8_t* open = next;
    // Finds the last byte below 0xFF, where a carry would stop. For 41 7F FF FF, 41 is delivered,
    // 7F becomes the held byte and heldRun is 2.
    while (open != buffer() && open[-1] == 0xFF) {
        --open;
    }
    if (open == buffer()) {
        // Nothing below 0xFF: the run goes on behind the held byte (which
        // exists, since the stream's first byte is 0x00).
        if (holding) {
            heldRun += static_cast<std::uint64_t>(next - buffer());
        } else {
            deliver(buffer(), static_cast<std::size_t>(next - buffer()));
        }
    } else {
        --open;
        deliverHeld();
        deliver(buffer(), static_cast<std::size_t>(open - buffer()));
        holding = true;
        heldByte = *open;
        heldRun = static_cast<std::uint64_t>(next - open - 1);
    }
    next = buffer();
    return next;
}

void ByteWriter::carry(std::uint8_t* at) {
    // A byte that wraps to 0 passes the carry to the one before it: 12 FF FF becomes 13 00 00.
    for (std::uint8_t* p = at; p != buffer();) {
        --p;
        *p = static_cast<std::uint8_t>(*p + 1);
        if (*p != 0) {
            return;
        }
    }
    // Every buffered byte was 0xFF: the carry goes on into the held bytes.
    // heldByte is below 0xFF; once raised, the bytes before the last are
    // settled, and the last (now 0x00, or heldByte + 1) is the one held.
    if (!holding) {
        return;
    }
    if (heldRun == 0) {
        ++heldByte;
        return;
    }
    // Held 41 with a run of 3 becomes 42 00 00 00: 42 and two zeros are delivered and the last 00
    // stays held, so written() does not change.
    const std::uint8_t raised = static_cast<std::uint8_t>(heldByte + 1);
    deliver(&raised, 1);
    deliverRun(0, heldRun - 1);
    heldByte = 0;
    heldRun = 0;
}

void ByteWriter::writeBlock(const std::uint8_t* source, std::size_t size) {
    // Oldest bytes go first: held, buffered, then the block. No carry can reach them afterwards,
    // so the encoder must have finished with them.
    deliverHeld();
    deliver(buffer(), static_cast<std::size_t>(next - buffer()));
    next = buffer();
    deliver(source, size);
}

// deliver() returns at once for size 0, so the null source is never read.
void ByteWriter::flush() { writeBlock(nullptr, 0); }

std::uint64_t ByteWriter::written() const {
    return delivered + (holding ? 1 + heldRun : 0) + static_cast<std::uint64_t>(next - buffer());
}

std::uint64_t ByteWriter::room() const {
    if (sink != nullptr) {
        return UINT64_MAX;
    }
    // Held and buffered bytes count as used, since they will need space too: with capacity 100, 60
    // delivered, 5 held and 10 buffered, 25 remain.
    const std::uint64_t used = written();
    return overflow || used >= capacity ? 0 : capacity - used;
}

}  // namespace vemo::coding
