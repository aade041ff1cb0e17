#include "coding/byte_stream.h"

#include <cstring>

namespace vemo::coding {

void ByteReader::openFile(std::FILE* source) {
    file = source;
    origin = next = end = buffer;
    consumedBefore = 0;
    pastEnd = failed = false;
}

void ByteReader::openMemory(const void* data, std::size_t size) {
    file = nullptr;
    origin = next = static_cast<const std::uint8_t*>(data);
    end = next + size;
    consumedBefore = 0;
    pastEnd = failed = false;
}

bool ByteReader::fill() {
    if (file == nullptr || failed) {
        return false;
    }
    consumedBefore += static_cast<std::uint64_t>(next - origin);
    const std::size_t got = std::fread(buffer, 1, sizeof buffer, file);
    next = buffer;
    end = buffer + got;
    if (got == 0 && std::ferror(file)) {
        failed = true;
    }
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
    if (done == size || file == nullptr || failed) {
        return done;
    }
    // Large reads bypass the buffer: count what the buffer handed out, then
    // read straight into the destination.
    consumedBefore += static_cast<std::uint64_t>(next - origin);
    origin = next = end = buffer;
    while (done < size) {
        const std::size_t got = std::fread(destination + done, 1, size - done, file);
        done += got;
        consumedBefore += got;
        if (got == 0) {
            if (std::ferror(file)) {
                failed = true;
            }
            break;
        }
    }
    return done;
}

std::uint64_t ByteReader::consumed() const {
    return consumedBefore + static_cast<std::uint64_t>(next - origin);
}

void ByteWriter::openFile(std::FILE* destination) {
    file = destination;
    base = next = buffer;
    limit = buffer + sizeof buffer;
    memoryEnd = nullptr;
    flushedBefore = 0;
    failed = overflow = false;
}

void ByteWriter::openMemory(void* data, std::size_t capacity) {
    file = nullptr;
    base = next = static_cast<std::uint8_t*>(data);
    limit = memoryEnd = next + capacity;
    flushedBefore = 0;
    failed = overflow = false;
}

void ByteWriter::drain() {
    flushedBefore += static_cast<std::uint64_t>(next - base);
    if (file != nullptr) {
        const std::size_t size = static_cast<std::size_t>(next - base);
        if (!failed && size != 0 && std::fwrite(base, 1, size, file) != size) {
            failed = true;
        }
    } else {
        // The caller's region is full: go on counting into the scratch buffer
        // so the run completes and reports how much room it would have needed.
        overflow = true;
    }
    base = next = buffer;
    limit = buffer + sizeof buffer;
}

void ByteWriter::writeBlock(const std::uint8_t* source, std::size_t size) {
    if (file == nullptr && !overflow && static_cast<std::size_t>(limit - next) >= size) {
        std::memcpy(next, source, size);
        next += size;
        return;
    }
    drain();
    flushedBefore += size;
    if (file != nullptr && !failed && size != 0 && std::fwrite(source, 1, size, file) != size) {
        failed = true;
    }
    if (file == nullptr) {
        overflow = true;
    }
}

void ByteWriter::flush() {
    if (file == nullptr) {
        return;
    }
    drain();
    if (!failed && std::fflush(file) != 0) {
        failed = true;
    }
}

std::uint64_t ByteWriter::written() const {
    return flushedBefore + static_cast<std::uint64_t>(next - base);
}

}  // namespace vemo::coding
